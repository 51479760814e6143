"""scripts/check_includes.py, the build's check for unused includes, on a small tree: an include
whose names the file uses passes, one whose names it does not use, or a second include of one
header, is reported with the file and the line."""

import subprocess
import sys
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_includes.py"

HEADER = """#pragma once
#define LIMIT_OF(x) (x)
namespace travo {
enum TShade { shLight = 1, shDark };
class TWidget {
 public:
  int Width() const { return FWidth; }
 private:
  int FWidth = 0;
};
using TWidgetList = int;
constexpr int kDefaultWidth = 4, kMaxWidth = 80;
int Area(const TWidget& w);
}  // namespace travo
"""


def run_check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True,
                          text=True, timeout=60)


def write_tree(root, body, includes):
    (root / "platform").mkdir()
    (root / "platform" / "Widget.h").write_text(HEADER, encoding="utf-8")
    (root / "foundation").mkdir()
    text = "".join(f"#include {header}\n" for header in includes)
    (root / "foundation" / "User.cpp").write_text(text + "\nnamespace travo {\n" + body + "\n}\n",
                                                  encoding="utf-8")


@pytest.mark.parametrize("body", [
    "int f(TWidget& w) { return w.Width(); }",
    "int f() { return shDark; }",
    "int f() { return kMaxWidth; }",
    "TWidgetList f();",
    "int f() { return LIMIT_OF(2); }",
    "int f(const void* w) { return Area(*static_cast<const TWidget*>(w)); }",
])
def test_a_used_project_header_passes(tmp_path, body):
    write_tree(tmp_path, body, ['"platform/Widget.h"'])
    result = run_check(tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize("body, header", [
    ("std::thread t;", "<thread>"),
    ("auto d = std::chrono::seconds(1);", "<chrono>"),
    ("std::map<int, int> m;", "<map>"),
    ("void f(char* p) { std::memcpy(p, p, 0); }", "<cstring>"),
    ("void f(char* p) { memset(p, 0, 1); }", "<cstring>"),
    ("int f() { return errno; }", "<cerrno>"),
    ('std::string f(); // keep "std::thread" in a comment', "<string>"),
])
def test_a_used_standard_header_passes(tmp_path, body, header):
    write_tree(tmp_path, body, [header])
    result = run_check(tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("body, header", [
    ("int f(int width) { return width; }", '"platform/Widget.h"'),
    ("// TWidget in a comment\nconst char* f() { return \"kMaxWidth\"; }", '"platform/Widget.h"'),
    ("int f() { return 1; }", "<thread>"),
    ('const char* f() { return "std::thread"; }', "<thread>"),
    ("int f() { return 1; }  // std::chrono", "<chrono>"),
    ("std::multiset<int> s;", "<map>"),
])
def test_an_unused_header_is_reported(tmp_path, body, header):
    write_tree(tmp_path, body, ["<cstdint>", header])
    result = run_check(tmp_path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "foundation/User.cpp:1: <cstdint> is included but none of its names is used",
        f"foundation/User.cpp:2: {header} is included but none of its names is used"]
    assert "2 unused include(s)" in result.stderr


def test_a_kept_include_passes(tmp_path):
    write_tree(tmp_path, "int f() { return 1; }", ['"platform/Widget.h"  // keep: its layout'])
    assert run_check(tmp_path).returncode == 0


def test_a_second_include_is_reported(tmp_path):
    write_tree(tmp_path, "int f() { return kDefaultWidth; }",
               ['"platform/Widget.h"', "<cstdint>", '"platform/Widget.h"'])
    result = run_check(tmp_path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "foundation/User.cpp:2: <cstdint> is included but none of its names is used",
        'foundation/User.cpp:3: "platform/Widget.h" is included a second time']


def test_the_library_has_no_unused_include():
    result = run_check(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
