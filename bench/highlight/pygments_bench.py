"""Highlights files with Pygments' HTML formatter for a number of seconds; prints MB/s."""
import sys
import time

from pygments import highlight
from pygments.formatters import HtmlFormatter
from pygments.lexers import get_lexer_by_name


def main():
    seconds = float(sys.argv[1])
    for arg in sys.argv[2:]:
        lang, path = arg.split("=", 1)
        with open(path, encoding="utf-8") as f:
            code = f.read()
        lexer = get_lexer_by_name(lang)
        formatter = HtmlFormatter()
        n = 0
        start = time.process_time()
        while True:
            highlight(code, lexer, formatter)
            n += 1
            elapsed = time.process_time() - start
            if elapsed >= seconds:
                break
        print("%s mb_per_sec=%.3f" % (lang, n * len(code.encode("utf-8")) / elapsed / 1e6))


main()
