#!/usr/bin/env python3
"""Checks that every relative link in the Markdown documents of an unpacked
or installed package leads to a file of that same tree, and that a link's
#anchor names a heading of the page it leads to.

    check_links.py FOLDER

Prints each link it followed, one line per document, and each dead one.
Exits 1 when a link is dead or when FOLDER holds no README.md."""

import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def anchors(path):
    """The anchors of a Markdown page's headings, made as GitHub makes them."""
    found = set()
    in_code = False
    with open(path, encoding="utf-8") as page:
        for line in page:
            if line.startswith("```"):
                in_code = not in_code
            match = None if in_code else HEADING.match(line)
            if match:
                text = re.sub(r"[`*_]", "", match.group(1)).strip().lower()
                found.add(re.sub(r"[^\w\- ]", "", text).replace(" ", "-"))
    return found


def main(root):
    root = os.path.abspath(root)
    if not os.path.isfile(os.path.join(root, "README.md")):
        print("FAIL no README.md in %s" % root)
        return 1
    dead = []
    for folder, _, names in sorted(os.walk(root)):
        for name in sorted(names):
            if not name.endswith(".md"):
                continue
            page = os.path.join(folder, name)
            with open(page, encoding="utf-8") as f:
                text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
            followed = []
            for target in LINK.findall(text):
                if re.match(r"[a-z]+:", target):
                    continue  # a web address: not part of the package
                path, _, anchor = target.partition("#")
                resolved = os.path.normpath(os.path.join(folder, path)) if path else page
                followed.append(target)
                if not resolved.startswith(root + os.sep) or not os.path.exists(resolved):
                    dead.append("%s: %s (no such file in the package)"
                                % (os.path.relpath(page, root), target))
                elif anchor and not (resolved.endswith(".md") and anchor in anchors(resolved)):
                    dead.append("%s: %s (no such heading)" % (os.path.relpath(page, root), target))
            if followed:
                print("     %s: %s" % (os.path.relpath(page, root), " ".join(followed)))
    for link in dead:
        print("FAIL dead link in %s" % link)
    return 1 if dead else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
