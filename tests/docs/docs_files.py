"""The files that a page under docs/ shows: every code block headed by a line
`<!-- file: NAME -->` is the whole of the file NAME, so that the tests run the code exactly
as a reader copies it."""
import re
from pathlib import Path

DOCS = Path(__file__).resolve().parents[2] / "docs"
FILE_BLOCK = re.compile(r"^<!-- file: (\S+) -->\n```\w*\n(.*?)^```$", re.M | re.S)


def files_of(page):
    """{name: text} of every file that docs/<page> shows."""
    text = (DOCS / page).read_text()
    files = {}
    for name, body in FILE_BLOCK.findall(text):
        assert name not in files, f"{page} shows {name} twice"
        files[name] = body
    # A heading whose block did not parse would leave its file out silently.
    assert len(files) == text.count("<!-- file: "), f"a file block of {page} is malformed"
    return files


def write_files(page, folder):
    for name, body in files_of(page).items():
        (folder / name).write_text(body)
    return folder
