"""The command line of every program, as one table: --help and --version print on standard
output and exit 0, a bad option is refused with exit 2 and a message that names the program,
and none of them touches a module or writes a file.

Each program's manual page (made from its --help by help2man, where it is built) names it, and
bash completes its options. Run with the build folder and the project's version:
argumentsTest.py BUILD_DIR VERSION [PROGRAM ...]. Programs the build did not make are skipped (the live bench, a build without
libftdi1 or without the analyser's libraries).

A Windows build runs its .exe programs (ADCBOARD_EXE_SUFFIX=.exe) under wine64 (the emulator);
with ADCBOARD_COMPARE_WITH naming a Linux build folder, each case must also print what the Linux
program prints, to the letter (line ends aside), and exit with the same status."""

import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = sys.argv[1]
VERSION = sys.argv[2]
ONLY = sys.argv[3:]
# A build for another machine (the 32-bit Linux build) runs its programs through an emulator.
EMULATOR = os.environ.get("ADCBOARD_EMULATOR", "").split(";") if os.environ.get(
    "ADCBOARD_EMULATOR") else []
EXE_SUFFIX = os.environ.get("ADCBOARD_EXE_SUFFIX", "")
COMPARE_WITH = os.environ.get("ADCBOARD_COMPARE_WITH", "")

# program: (the D2XX layer it calls, the argument lists it must refuse besides an unknown option)
# The layer says where a call would be seen: the simulated bench's call log (ADCBOARD_SIM_LOG),
# the libftdi layer's (ADCBOARD_LOG), or none for a program that opens no module.
PROGRAMS = {
    "adcboard": ("libftdi", [["extra"]]),
    "adcboard-sim": ("sim", [["extra"]]),
    # Outputs that name the recording, its sidecar or each other: refused before anything is
    # read or written.
    "adcboard-analyse": (None, [["--fft-size", "1000", "x.wav"], ["x.wav", "--json", "x.wav.json"],
                                ["x.wav", "--report", "./x.wav"],
                                ["x.wav", "--json", "o", "--report", "../work/o"],
                                # A full scale or a band no measurement has.
                                ["x.wav", "--full-scale", "nan"], ["x.wav", "--band", "9:1"]]),
}
# A full scale no input has or for a channel not streamed, a reference that is no channel: each
# with the words its refusal must say.
LIVE_REFUSES = [(["--full-scale", "0"], "1e-09 to 10000"), (["--full-scale", "nan"], "1e-09"),
                (["--full-scale", "-2.5"], "1e-09"), (["--full-scale", "1e5"], "1e-09"),
                (["--full-scale", "0:2.5,0:1"], "channel 0 is named twice"),
                (["--full-scale", "x:1"], "CH:VOLTS"), (["--full-scale", ""], "peak voltage"),
                (["--full-scale", "8:1"], "names channel 8; the stream holds channels 0 to 7"),
                (["--channels", "2", "--full-scale", "0:1,2:1"], "names channel 2"),
                (["--reference", "8"], "--reference names channel 8"),
                (["--channels", "2", "--reference", "2"], "channels 0 to 1 \\(--channels 2\\)"),
                (["--reference", "-1"], "channel number"), (["--reference", "x"], "channel number"),
                (["--reference", ""], "channel number"),
                (["--reference", "99999999999"], "channel number"),
                (["--record-dir", "no-such-folder"], "Directory does not exist: no-such-folder")]
PROGRAMS["adcboard-live"] = ("libftdi", LIVE_REFUSES)
PROGRAMS["adcboard-live-sim"] = ("sim", LIVE_REFUSES)
# An empty length or raw file name is no length and no file (it must not mean "until Ctrl-C" or
# "no raw file").
RECORDER_REFUSES = [["--seconds", "-1", "-o", "x.wav"], ["--seconds", "", "-o", "x.wav"],
                    ["--samples", "", "-o", "x.wav"],
                    ["--raw", "", "--samples", "1", "-o", "x.wav"],
                    # One file named two ways, or the raw stream named as the sidecar: refused
                    # before the module is touched.
                    ["-o", "a.wav", "--raw", "./a.wav", "--samples", "1"],
                    ["-o", "a.wav", "--raw", "../work/a.wav", "--samples", "1"],
                    ["-o", "x.wav", "--raw", "x.wav.json", "--samples", "1"],
                    # A full scale no input has, or for a channel not recorded.
                    ["-o", "x.wav", "--full-scale", "0", "--samples", "1"],
                    ["-o", "x.wav", "--channels", "2", "--full-scale", "2:1", "--samples", "1"]]
PROGRAMS["adcboard-record"] = ("libftdi", RECORDER_REFUSES)
PROGRAMS["adcboard-record-sim"] = ("sim", RECORDER_REFUSES)


def run(path, args, work, env, emulator=None):
    r = subprocess.run([*(EMULATOR if emulator is None else emulator), path, *args], cwd=work,
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       errors="replace", timeout=60)
    # A Windows program's C runtime ends its text lines in CR LF.
    r.stdout = r.stdout.replace("\r\n", "\n")
    r.stderr = r.stderr.replace("\r\n", "\n")
    return r


class Arguments(unittest.TestCase):
    def check(self, name, layer, refused):
        path = os.path.join(BUILD_DIR, name + EXE_SUFFIX)
        if not os.path.exists(path):
            self.skipTest(f"{name} is not built")
        with tempfile.TemporaryDirectory() as scratch:
            work = os.path.join(scratch, "work")
            os.mkdir(work)
            log = os.path.join(scratch, "calls.log")
            env = dict(os.environ, ADCBOARD_SIM_LOG=log, ADCBOARD_LOG=log)
            env.pop("ADCBOARD_SIM", None)
            cases = [["--help"], ["-h"], ["--version"], ["--no-such-option"]] + refused
            for args in cases:
                # An argument list, or one with a pattern its refusal must match.
                args, pattern = args if isinstance(args, tuple) else (args, None)
                with self.subTest(program=name, args=args):
                    r = run(path, args, work, env)
                    said = r.stdout + r.stderr
                    if args[0] in ("--help", "-h"):
                        self.assertEqual(r.returncode, 0, said)
                        usage = r.stdout.find(f"Usage: {name} ")
                        self.assertGreaterEqual(usage, 0,
                                                f"no 'Usage: {name} ' line:\n{r.stdout}")
                        self.assertNotIn(BUILD_DIR, r.stdout, "the usage names a build path")
                        status = r.stdout.find("Exit status")
                        self.assertGreaterEqual(status, 0, "the exit statuses are not listed")
                        self.assertLess(usage, status, "Exit status comes before Usage")
                    elif args == ["--version"]:
                        self.assertEqual(r.returncode, 0, said)
                        self.assertRegex(r.stdout, rf"^adcboard[-a-z]* {re.escape(VERSION)}\n$")
                    else:
                        self.assertEqual(r.returncode, 2, said)
                        self.assertEqual(r.stdout, "", "a refusal is on standard error")
                        self.assertRegex(r.stderr, rf"(^|\n){re.escape(name)}: ",
                                         "the message does not start with the program's name")
                        self.assertNotIn(BUILD_DIR, r.stderr, "the message names a build path")
                        if pattern:
                            self.assertRegex(r.stderr, pattern)
                    self.assertFalse(os.path.exists(log),
                                     f"a D2XX call was made ({layer} call log written)")
                    self.assertEqual(os.listdir(work), [], "a file was written")
                    if COMPARE_WITH:
                        linux = run(os.path.join(COMPARE_WITH, name), args, work, env, [])
                        self.assertEqual((r.returncode, r.stdout, r.stderr),
                                         (linux.returncode, linux.stdout, linux.stderr),
                                         "not what the Linux program says")


    def check_manual_and_completion(self, name):
        """The manual page made from --help names the program, and bash completes its options
        from the same text."""
        path = os.path.join(BUILD_DIR, name + EXE_SUFFIX)
        if not os.path.exists(path):
            self.skipTest(f"{name} is not built")
        page = os.path.join(BUILD_DIR, "man", name + ".1.gz")
        if os.path.exists(page):
            with gzip.open(page, "rt", encoding="utf-8") as f:
                text = f.read()
            self.assertRegex(text, rf'\n\.TH {re.escape(name.upper())} "1"')
            self.assertRegex(text, rf"\n\.SH SYNOPSIS\n\.B {re.escape(name)}\n")
            self.assertIn("\n.SH OPTIONS\n", text)
            self.assertNotIn(BUILD_DIR, text, "the manual page names a build path")
        if EMULATOR:
            return
        script = os.path.join(SOURCE_DIR, "packaging", "bash-completion", "adcboard")
        completed = subprocess.run(
            ["bash", "-c", 'source "$0"; COMP_WORDS=("$1" --ve); COMP_CWORD=1; '
             '_adcboard_options "$1"; printf "%s\\n" "${COMPREPLY[@]}"', script, path],
            capture_output=True, text=True, timeout=60, check=True)
        self.assertEqual(completed.stdout, "--version\n", completed.stderr)


def add_case(name, layer, refused):
    setattr(Arguments, "test_" + name.replace("-", "_"),
            lambda self: self.check(name, layer, refused))
    setattr(Arguments, "test_manual_and_completion_" + name.replace("-", "_"),
            lambda self: self.check_manual_and_completion(name))


for program, (layer, refused) in PROGRAMS.items():
    if not ONLY or program in ONLY:
        add_case(program, layer, refused)


@unittest.skipIf(ONLY and "CallLogsWork" not in ONLY, "not asked for")
class CallLogsWork(unittest.TestCase):
    """The check above sees a D2XX call: the same call log is written as soon as one is made."""

    def test_a_call_writes_the_log(self):
        tools = [(n, a) for n, a in (("adcboard-sim-instant", []),
                                    ("adcboard-record-sim", ["--list"]))
                 if os.path.exists(os.path.join(BUILD_DIR, n))]
        if not tools:
            self.skipTest("no simulated-bench program is built")
        for name, args in tools:
            with self.subTest(program=name), tempfile.TemporaryDirectory() as work:
                log = os.path.join(work, "calls.log")
                env = dict(os.environ, ADCBOARD_SIM_LOG=log)
                env.pop("ADCBOARD_SIM", None)
                r = run(os.path.join(BUILD_DIR, name), args, work, env)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                with open(log, encoding="utf-8") as f:
                    self.assertRegex(f.read(), r"\bFT_(OpenEx|CreateDeviceInfoList)\(")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
