// Many tabs and a refused viewer (Chromium, headless): ten tabs of one browser all update while
// the server counts one viewer (the tabs share one event stream); a second browser beyond the
// server's limit is told why and gets in once a place is free.
import * as t from "./common.mjs";

const live = await t.startLive("tone=0:1000:-1,noise=-125", ["--quiet", "--max-viewers", "1"]);
await t.runInBrowser(() => [live], async (browser) => {
  const problems = [];
  const watch = (page) => page.on("pageerror", (e) => problems.push("page error: " + e.message));
  const updates = (page) => page.evaluate(() => Number(document.body.dataset.updates || 0));

  const tabs = [];
  for (let i = 0; i < 10; i++) {
    const page = await browser.newPage();
    watch(page);
    await page.goto(live.url, { waitUntil: "load" });
    tabs.push(page);
  }
  const counts = await Promise.all(tabs.map(updates));
  await t.sleep(1500);
  const later = await Promise.all(tabs.map(updates));
  t.check(later.every((n, i) => n >= counts[i] + 5), `10 tabs all update (${counts.join(" ")} -> ${later.join(" ")})`);
  const status = (await t.getJson(live.url + "api/status")).json;
  t.check(status.viewers === 1 && status.viewer_limit === 1, `the server serves them one stream: ${status.viewers} viewer(s)`);

  // Another browser (a context of its own shares nothing with the first) is over the limit.
  const other = await browser.createBrowserContext();
  const refusedPage = await other.newPage();
  watch(refusedPage);
  await refusedPage.goto(live.url, { waitUntil: "load" });
  await refusedPage.waitForFunction(() => /limit; trying again/.test(document.querySelector("#connection").textContent), { timeout: 10000 });
  const said = await refusedPage.$eval("#connection", (e) => e.textContent);
  t.check(/already serves 1 viewer/.test(said), "a viewer over the limit is told why: " + said);
  // The first browser's tabs go (the last one holds its stream): the refused page gets in.
  for (const page of tabs) await page.close();
  await refusedPage.waitForFunction(() => document.body.dataset.stream === "live", { timeout: 20000 });
  t.check(true, "it gets in once a place is free");
  await other.close();
  t.check(problems.length === 0, "no page error: " + JSON.stringify(problems));
});
