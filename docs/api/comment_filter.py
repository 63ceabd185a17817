#!/usr/bin/env python3
"""Doxygen input filter: the headers' plain comments become documentation.

The public headers describe each declaration in an ordinary comment just above it (or after it
on the same line). Doxygen reads only its own comment forms, so this filter turns
  /* ... */ and // ...  on their own lines  into  /** ... */ and /// ...
  a trailing /* ... */ or // ... after a declaration  into  /**< ... */ or ///< ...
  the file's first comment  into  the file's description (it gets a \\file command).
Text of comments converted here is escaped, so that a "<", "\\" or "@" in prose is shown as it
stands and never read as a command. Comments already written for Doxygen pass unchanged: their
commands are the author's, and their mistakes are reported.
"""
import re
import sys

SPECIAL = re.compile(r'([\\@<>&#%$])')


def escape(text):
    return SPECIAL.sub(r'\\\1', text)


def trailing_ok(code):
    """A trailing comment documents the declaration before it, not a brace or a directive."""
    c = code.strip()
    return bool(c) and not c.startswith('#') and not c.endswith('{') and c not in ('}', '};')


def find_comment(line):
    """Index of the first comment start outside string and character literals, or -1."""
    quote = None
    i = 0
    while i < len(line):
        ch = line[i]
        if quote:
            if ch == '\\':
                i += 2
                continue
            if ch == quote:
                quote = None
        elif ch in '"\'':
            quote = ch
        elif line.startswith('/*', i) or line.startswith('//', i):
            return i
        i += 1
    return -1


def convert(lines):
    out = []
    in_block = False      # inside a block comment this filter converted
    file_doc = False      # that comment is the file's first: it ends with \file
    in_native = False     # inside a block comment written for Doxygen
    seen_code = False
    for line in lines:
        body = line.rstrip('\n')
        if in_native:
            out.append(body)
            in_native = '*/' not in body
            continue
        if in_block:
            end = body.find('*/')
            if end < 0:
                out.append(escape(body))
            else:
                out.append(escape(body[:end]) + (' \\file ' if file_doc else '') + body[end:])
                in_block = file_doc = False
            continue
        start = find_comment(body)
        if start < 0:
            if body.strip():
                seen_code = True
            out.append(body)
            continue
        code, comment = body[:start], body[start:]
        native = comment.startswith(('/**', '/*!', '///', '//!'))
        if native:
            out.append(body)
            in_native = comment.startswith(('/**', '/*!')) and '*/' not in comment[3:]
            continue
        own_line = not code.strip()
        if not own_line and not trailing_ok(code):
            out.append(body)
            in_block = comment.startswith('/*') and '*/' not in comment[2:]
            continue
        if comment.startswith('//'):
            marker = '///' if own_line else '///<'
            out.append(code + marker + escape(comment[2:]))
        else:
            marker = '/**' if own_line else '/**<'
            file_doc = own_line and not seen_code
            seen_code = True
            rest = comment[2:]
            end = rest.find('*/')
            if end < 0:
                out.append(code + marker + escape(rest))
                in_block = True
            else:
                out.append(code + marker + escape(rest[:end]) + (' \\file ' if file_doc else '') + rest[end:])
                file_doc = False
        if own_line:
            continue
        seen_code = True
    return out


def main():
    with open(sys.argv[1], encoding='utf-8', errors='replace') as f:
        lines = f.readlines()
    sys.stdout.write('\n'.join(convert(lines)) + '\n')


if __name__ == '__main__':
    main()
