#!/usr/bin/env python3
"""Writes a manual page from a program's man-page style --help text.

usage: help_to_man.py PROGRAM SECTION OUTPUT

The text has headings in capitals at the left margin (NAME, SYNOPSIS, OPTIONS, ...), paragraphs
indented by four spaces and, under a heading, option terms (lines starting with "-") indented by
four with their descriptions indented by eight. The page is made from the program itself, so it
says what the installed program does.
"""
import datetime
import os
import re
import subprocess
import sys


def roff(text):
    text = text.replace('\\', '\\e').replace('-', '\\-')
    return '\\&' + text if text.startswith(('.', "'")) else text


def convert(name, section, help_text, date):
    out = ['.TH %s %s "%s" "lumoportmap" "System Manager\'s Manual"' % (name.upper(), section, date)]
    paragraph = []

    def flush():
        if paragraph:
            out.append(roff(' '.join(paragraph)))
            paragraph.clear()

    for line in help_text.splitlines():
        if not line.strip():
            flush()
            if not out[-1].startswith(('.PP', '.SH', '.TP', '.B ')):
                out.append('.PP')
            continue
        indent = len(line) - len(line.lstrip(' '))
        body = line.strip()
        if indent == 0 and re.fullmatch(r'[A-Z][A-Z ]*', body):
            flush()
            if out[-1] == '.PP':
                out.pop()
            out.append('.SH "%s"' % body)
        elif indent == 4 and body.startswith('-'):
            flush()
            out.append('.TP')
            out.append('.B ' + roff(body))
        else:
            paragraph.append(body)
    flush()
    while out and out[-1] == '.PP':
        out.pop()
    return '\n'.join(out) + '\n'


def main():
    program, section, output = sys.argv[1:4]
    help_text = subprocess.run([program, '--help'], check=True, capture_output=True, text=True).stdout
    stamp = os.environ.get('SOURCE_DATE_EPOCH')
    when = datetime.datetime.utcfromtimestamp(int(stamp)) if stamp else datetime.datetime.utcnow()
    page = convert(os.path.basename(program), section, help_text, when.strftime('%B %Y'))
    with open(output, 'w', encoding='utf-8') as f:
        f.write(page)


if __name__ == '__main__':
    main()
