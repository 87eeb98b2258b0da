"""Renders the bench page with Jinja2 for a number of seconds; prints renders/s and bytes."""
import json
import sys
import time

import jinja2
from markupsafe import Markup


def main():
    templates, data_path, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    with open(data_path, encoding="utf-8") as f:
        data = json.load(f)
    for f in data["files"]:
        f["patch"] = Markup(f["patch"])
    data["wake_script"] = Markup(data["wake_script"])
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(templates), autoescape=True,
                             trim_blocks=True, lstrip_blocks=True, keep_trailing_newline=True)
    change = env.get_template("change.html")
    page = env.get_template("page.html")

    def render():
        body = change.render(data)
        return page.render(data, title=data["changeid"], body=Markup(body))

    html = render()
    n = 0
    start = time.process_time()
    while True:
        render()
        n += 1
        elapsed = time.process_time() - start
        if elapsed >= seconds:
            break
    with open(data_path + ".jinja.html", "w", encoding="utf-8") as f:
        f.write(html)
    print("renders_per_sec=%.1f bytes=%d" % (n / elapsed, len(html.encode("utf-8"))))


main()
