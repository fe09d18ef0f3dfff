#!/usr/bin/python3
"""The 64-bit Windows programs under wine64 as a Windows user meets them: Ctrl-C ends a
recording with its header and sidecar written, and file names outside ASCII (a folder
Messreihe-Größe, a file messung-µV.wav) are recorded, read back on the Linux side, and (once the
Windows build has the analyser) analysed with the report written beside them; the live bench's
--open asks the default browser, its API records such a name into its --record-dir and refuses
names Windows reads as a path, a stream or a device, and a second bench on its port is refused.

Wine turns SIGINT sent to the process that runs a console program into the console's
CTRL_C_EVENT, on a thread of its own, as Windows does for Ctrl-C: that is how these runs are
interrupted. (Closing a console window is not something wine can do without a display.)

Environment: WINE, WINESERVER, WINEPREFIX, BUILD (the windows-x86_64 build folder), OBJCOPY
(x86_64-w64-mingw32-objcopy), WORK_BASE (where the runs' folders go). Tests by name on the
command line (-k analyse), all of them without.
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import soundfile

BUILD = os.environ["BUILD"]
WINE_ENV = dict(os.environ, WINEPREFIX=os.environ["WINEPREFIX"], WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64", DISPLAY="")
FOLDER = "Messreihe-Größe"
NAME = "messung-µV.wav"
TONE = "tone=0:1000:-1,noise=-120"


def wine(*args, cwd, timeout=120, env=None):
    return subprocess.run([os.environ["WINE"], *args], cwd=cwd, env=dict(WINE_ENV, **(env or {})),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def stop_wine():
    subprocess.run([os.environ["WINESERVER"], "-k"], env=WINE_ENV, capture_output=True,
                   timeout=30, check=False)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def wav_sizes(path):
    """The RIFF size, the data chunk's size and the file's size, from the bytes themselves."""
    with open(path, "rb") as f:
        head = f.read(104)
    assert head[96:100] == b"data", head[:16]
    return struct.unpack("<I", head[4:8])[0], struct.unpack("<I", head[100:104])[0], \
        os.path.getsize(path)


def setUpModule():
    if not os.path.exists(os.path.join(os.environ["WINEPREFIX"], "system.reg")):
        wine("wineboot", "--init", cwd=os.environ["WORK_BASE"] if os.path.isdir(
            os.environ["WORK_BASE"]) else "/", timeout=240)


class WindowsPrograms(unittest.TestCase):
    def setUp(self):
        os.makedirs(os.environ["WORK_BASE"], exist_ok=True)
        self.work = tempfile.mkdtemp(dir=os.environ["WORK_BASE"], prefix="run.")
        self.passed = False

    def tearDown(self):
        stop_wine()
        # A failed run's folder is left for a look.
        if self.passed:
            shutil.rmtree(self.work, ignore_errors=True)

    def program(self, name):
        path = os.path.join(BUILD, name)
        if not os.path.exists(path):
            self.skipTest(f"{name} is not built for Windows in {BUILD}")
        shutil.copy(path, self.work)
        return name

    def check_recording(self, wav, channels, exit_status, stderr):
        """A finished file: soundfile reads what the sidecar says was written, and the header's
        sizes describe the whole file."""
        with open(wav + ".json", encoding="utf-8") as f:
            sidecar = json.load(f)
        data, rate = soundfile.read(wav, dtype="int32", always_2d=True)
        self.assertEqual(data.shape, (sidecar["samplesWritten"], channels), stderr)
        self.assertEqual(rate, 24414)
        riff, data_bytes, size = wav_sizes(wav)
        self.assertEqual(data_bytes, sidecar["samplesWritten"] * channels * 3)
        self.assertEqual(riff, size - 8)
        # A busy machine may make the reader miss the simulated module's buffer: status 3, with
        # the losses in the sidecar.
        self.assertEqual(exit_status, 3 if sidecar["losses"] else 0, stderr)
        return sidecar

    def interrupted(self, args, ready, what, env=None):
        """Runs the program under wine until ready(standard error so far) holds, then sends the
        SIGINT that wine gives it as CTRL_C_EVENT; its exit status and standard error."""
        errors = os.path.join(self.work, "stderr.txt")
        with open(errors, "wb") as sink:
            run = subprocess.Popen([os.environ["WINE"], *args], cwd=self.work,
                                   env=dict(WINE_ENV, **(env or {})),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=sink)
        try:
            deadline = time.monotonic() + 120
            while not ready(open(errors, "rb").read()):
                self.assertIsNone(run.poll(), f"it ended before it was interrupted: "
                                  f"{open(errors, 'rb').read()}")
                self.assertLess(time.monotonic(), deadline, f"{what} after 120 s")
                time.sleep(0.1)
            run.send_signal(signal.SIGINT)
            status = run.wait(timeout=60)
        finally:
            if run.poll() is None:
                run.kill()
        return status, open(errors, "rb").read().decode("utf-8", "replace")

    def test_ctrl_c_ends_the_recording_with_its_files_written(self):
        exe = self.program("adcboard-record-sim.exe")
        wav = os.path.join(self.work, "capture.wav")
        # Set up (2.6 s of control-port pauses), then at least a second of samples.
        status, stderr = self.interrupted(
            [exe, "--channels", "4", "-o", "capture.wav"],
            lambda _: os.path.exists(wav) and os.path.getsize(wav) > 300_000, "no samples")
        sidecar = self.check_recording(wav, 4, status, stderr)
        self.assertEqual(sidecar["endedBy"], "interrupt")
        self.assertGreater(sidecar["samplesWritten"], 300_000 // 12)
        self.assertIn(f"{sidecar['samplesWritten']} samples per channel written", stderr)
        self.passed = True

    def record_into_folder(self, exe, name, samples="24414"):
        os.makedirs(os.path.join(self.work, FOLDER), exist_ok=True)
        given = f"{FOLDER}/{name}"
        done = wine(exe, "--samples", samples, "--channels", "2", "-o", given, cwd=self.work,
                    env={"ADCBOARD_SIM": TONE})
        stderr = done.stderr.decode("utf-8", "replace")
        wav = os.path.join(self.work, FOLDER, name)
        self.assertTrue(os.path.exists(wav), f"no {wav}; the folder holds "
                        f"{os.listdir(os.path.join(self.work, FOLDER))}\n{stderr}")
        sidecar = self.check_recording(wav, 2, done.returncode, stderr)
        # The name as given, in UTF-8, in the sidecar and the messages.
        self.assertEqual(sidecar["output"], given)
        self.assertIn(f"written to {given}", stderr)
        return wav

    def test_a_name_outside_ascii_is_recorded(self):
        exe = self.program("adcboard-record-sim.exe")
        with open(os.path.join(self.work, exe), "rb") as f:
            self.assertIn(b"<activeCodePage", f.read(), "the program carries no manifest")
        self.record_into_folder(exe, NAME)
        self.passed = True

    def test_a_name_outside_the_ansi_code_page_is_recorded_without_the_manifest(self):
        # As on Windows before 10 1903, which ignores the UTF-8 code page of the manifest: the
        # process runs in code page 1252, which holds no Ω. The program takes its arguments
        # from the wide command line and opens its files by their wide names all the same.
        exe = self.program("adcboard-record-sim.exe")
        subprocess.run([os.environ["OBJCOPY"], "--remove-section", ".rsrc", exe, "plain.exe"],
                       cwd=self.work, check=True)
        self.record_into_folder("plain.exe", "Ω-" + NAME)
        self.passed = True

    def test_recorder_refuses_names_windows_would_not_keep(self):
        # Each refused before the module is touched (status 1, as for any output that cannot
        # be created), and nothing written: not a.wav with a hidden stream x, not x.wav with
        # a sidecar x.wav..json that no reader finds.
        exe = self.program("adcboard-record-sim.exe")
        for name in ["a.wav:x", "x.wav.", "x.wav ", "a?.wav", "a*.wav"]:
            done = wine(exe, "--samples", "100", "-o", name, cwd=self.work)
            stderr = done.stderr.decode("utf-8", "replace")
            self.assertEqual(done.returncode, 1, f"{name}: {stderr}")
            self.assertIn(f"cannot write the sample file {name}: ", stderr)
            self.assertIn("Nothing was recorded", stderr)
            self.assertNotIn("Opened device", stderr)
            self.assertEqual(os.listdir(self.work), [exe], name)
        self.passed = True

    def test_analyse_refuses_outputs_windows_would_not_keep(self):
        # Tried before the recording is read (status 4, as for any output that cannot be
        # written), and nothing written: not a report in a hidden stream of r.html.
        analyse = self.program("adcboard-analyse.exe")
        for name in ["r.html:x", "r.html.", "r?.html"]:
            done = wine(analyse, "missing.wav", "--report", name, cwd=self.work)
            stderr = done.stderr.decode("utf-8", "replace")
            self.assertEqual(done.returncode, 4, f"{name}: {stderr}")
            self.assertIn(f"cannot write --report {name}: ", stderr)
            self.assertIn("Nothing was analysed", stderr)
            self.assertEqual(os.listdir(self.work), [analyse], name)
        self.passed = True

    def test_analyse_writes_the_report_beside_a_name_outside_ascii(self):
        analyse = self.program("adcboard-analyse.exe")
        exe = self.program("adcboard-record-sim.exe")
        self.record_into_folder(exe, NAME, samples="65536")
        given = f"{FOLDER}/{NAME}"
        report = f"{FOLDER}/messung-µV.html"
        done = wine(analyse, given, "--driven", "0", "--json", f"{FOLDER}/messung-µV.json",
                    "--report", report, cwd=self.work)
        output = done.stdout.decode("utf-8", "replace") + done.stderr.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, output)
        self.assertTrue(output.startswith(given + ": WAV"), output)
        with open(os.path.join(self.work, report), encoding="utf-8") as f:
            html = f.read()
        self.assertIn("messung-µV.wav", html)
        with open(os.path.join(self.work, FOLDER, "messung-µV.json"), encoding="utf-8") as f:
            figures = json.load(f)
        self.assertTrue(figures, output)
        self.passed = True

    def test_live_ends_on_ctrl_c(self):
        exe = self.program("adcboard-live-sim.exe")
        status, stderr = self.interrupted([exe, "--listen", "127.0.0.1:0"],
                                          lambda text: b"open http://127.0.0.1:" in text,
                                          "no address said")
        self.assertEqual(status, 0, stderr)
        self.passed = True

    def live(self, *args):
        """adcboard-live-sim.exe under wine, serving on a free loopback port: the run and its
        address, once it has said it. The caller ends it with end_live."""
        exe = self.program("adcboard-live-sim.exe")
        errors = os.path.join(self.work, "live-stderr.txt")
        with open(errors, "wb") as sink:
            run = subprocess.Popen([os.environ["WINE"], exe, "--listen", "127.0.0.1:0", *args],
                                   cwd=self.work, env=WINE_ENV, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=sink)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        deadline = time.monotonic() + 120
        while b"open http://127.0.0.1:" not in read_bytes(errors):
            self.assertIsNone(run.poll(), read_bytes(errors))
            self.assertLess(time.monotonic(), deadline, "no address said after 120 s")
            time.sleep(0.1)
        text = read_bytes(errors).decode("utf-8", "replace")
        return run, text.split("open ", 1)[1].split()[0].rstrip("/")

    def end_live(self, run):
        run.send_signal(signal.SIGINT)
        status = run.wait(timeout=60)
        return status, read_bytes(os.path.join(self.work, "live-stderr.txt")).decode(
            "utf-8", "replace")

    @staticmethod
    def api(url, body=None):
        """The status and JSON answer of a GET, or of a POST of `body` as JSON."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(url, data=data, method="GET" if data is None else "POST",
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, json.load(answer)
        except urllib.error.HTTPError as e:
            return e.code, json.load(e)

    def test_live_records_a_name_outside_ascii_into_the_record_folder(self):
        os.makedirs(os.path.join(self.work, FOLDER))
        run, url = self.live("--record-dir", FOLDER)
        status, answer = self.api(url + "/api/record", {"output": NAME, "samples": 4096})
        self.assertEqual(status, 200, answer)
        deadline = time.monotonic() + 60
        while self.api(url + "/api/status")[1]["recording"]["state"] != "idle":
            self.assertLess(time.monotonic(), deadline, "the recording did not end")
            time.sleep(0.2)
        last = self.api(url + "/api/status")[1]["recording"]["last"]
        exit_status, stderr = self.end_live(run)
        self.assertEqual(exit_status, 0, stderr)
        self.assertEqual(last["output"], NAME)
        self.assertNotIn("error", last)
        # The names as asked, and nothing else: no name read in the code page (Ã©).
        self.assertEqual(sorted(os.listdir(os.path.join(self.work, FOLDER))),
                         [NAME, NAME + ".json"])
        data, rate = soundfile.read(os.path.join(self.work, FOLDER, NAME), always_2d=True)
        self.assertEqual(len(data), 4096)
        with open(os.path.join(self.work, FOLDER, NAME + ".json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["samplesWritten"], 4096)
        # The messages name the file in UTF-8 too.
        self.assertIn(f"{FOLDER}\\{NAME}", stderr)
        self.passed = True

    def test_live_refuses_names_windows_reads_as_paths_or_devices(self):
        os.makedirs(os.path.join(self.work, "rec"))
        run, url = self.live("--record-dir", "rec")
        names = ["NUL.wav", "con", "Aux .wav", "COM1.wav", "CONOUT$", "a?.wav", "a*.wav",
                 "a.wav:x", "a.wav::$DATA", "..\\x.wav", "C:\\x.wav", "C:x.wav",
                 "\\\\server\\share\\x.wav", "x.wav.", "x.wav ", "a<b>.wav", "a|b.wav"]
        for name in names:
            status, answer = self.api(url + "/api/record", {"output": name, "samples": 100})
            self.assertEqual(status, 400, f"{name}: {answer}")
        self.assertEqual(self.api(url + "/api/status")[1]["recording"]["state"], "idle")
        exit_status, stderr = self.end_live(run)
        self.assertEqual(exit_status, 0, stderr)
        self.assertEqual(os.listdir(os.path.join(self.work, "rec")), [])
        self.assertEqual(sorted(os.listdir(self.work)),
                         sorted(["rec", "adcboard-live-sim.exe", "live-stderr.txt"]))
        self.passed = True

    def test_a_second_live_bench_on_the_same_port_is_refused(self):
        run, url = self.live()
        port = url.rsplit(":", 1)[1]
        second = wine("adcboard-live-sim.exe", "--listen", f"127.0.0.1:{port}", cwd=self.work,
                      timeout=120)
        stderr = second.stderr.decode("utf-8", "replace")
        # The first still answers, and alone.
        self.assertEqual(self.api(url + "/api/status")[0], 200)
        exit_status, _ = self.end_live(run)
        self.assertEqual(second.returncode, 1, stderr)
        self.assertIn(f"cannot listen on 127.0.0.1:{port} (address in use", stderr)
        self.assertEqual(exit_status, 0)
        self.passed = True

    def test_live_open_asks_the_default_browser(self):
        # The shell's "open" of an http address: wine hands it to its winebrowser, which asks
        # the host's xdg-open, here a stand-in that notes the address it was given.
        exe = self.program("adcboard-live-sim.exe")
        bin_dir = os.path.join(self.work, "bin")
        os.mkdir(bin_dir)
        opened = os.path.join(self.work, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\necho "$@" > "{opened}"\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)

        def asked(text):
            return b"open http://127.0.0.1:" in text and os.path.exists(opened) and \
                os.path.getsize(opened) > 0

        status, stderr = self.interrupted(
            [exe, "--listen", "127.0.0.1:0", "--open"], asked, "no browser asked",
            env={"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")})
        self.assertEqual(status, 0, stderr)
        said = stderr.split("open ", 1)[1].split()[0]
        self.assertEqual(open(opened).read().strip(), said)
        self.assertNotIn("cannot start a browser", stderr)
        self.passed = True


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
