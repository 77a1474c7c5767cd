"""What the catalogue generators share: reading a data file and writing output.

Data files are UTF-8 text, one row a line; blank lines and lines whose first
non-blank character is '#' are not rows.
"""
import os


def data_lines(path):
    """(line number, text) of each row of the data file at `path`."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.strip() and not line.lstrip().startswith("#"):
                yield number, line


def write_if_changed(path, text):
    """Writes `text` to `path`, making its folder. Unchanged output keeps its
    time stamp, so nothing that depends on it is rebuilt."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
