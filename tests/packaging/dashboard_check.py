#!/usr/bin/env python3
"""Every query of a Grafana dashboard asked of a real Prometheus: the panel
targets with the dashboard's variables set ($cabinet to CABINET, $site to
all sites: a single site's Prometheus has no site label), and the
variables' label_values(). Each must parse; every panel must show data in
one of its targets at least (a panel's "unknown" target has none while the
cabinet is fresh), and the cabinet variable must offer CABINET. Asks again
until all answer or the time limit passes.
   dashboard_check.py DASHBOARD_JSON PROMETHEUS_URL CABINET SECONDS"""
import json
import re
import sys
import time
import urllib.parse
import urllib.request

dashboard_path, base, cabinet, limit = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
with open(dashboard_path, encoding="utf-8") as f:
    dashboard = json.load(f)


def get(path, params):
    url = base + path + "?" + urllib.parse.urlencode(params, doseq=True)
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return json.load(answer)
    except urllib.error.HTTPError as error:  # a query that does not parse: 400
        return json.load(error)


def instantiate(expr):
    return (expr.replace("$cabinet", cabinet).replace("$site", ".*")
            .replace("$__rate_interval", "1m"))


panels = []  # (title, [query, ...])
for panel in dashboard["panels"]:
    panels.append((panel["title"], [instantiate(t["expr"]) for t in panel["targets"]]))
label_queries = []
for variable in dashboard["templating"]["list"]:
    if variable["type"] != "query":
        continue
    text = variable["query"]["query"] if isinstance(variable["query"], dict) else variable["query"]
    match = re.fullmatch(r"label_values\((.+), *(\w+)\)", text)
    if not match:
        sys.exit("variable %s: not label_values(SERIES, LABEL): %s" % (variable["name"], text))
    label_queries.append((variable["name"], match.group(1), match.group(2)))

deadline = time.monotonic() + limit
while True:
    missing = []
    for title, exprs in panels:
        shown = False
        for expr in exprs:
            answer = get("/api/v1/query", {"query": expr})
            if answer.get("status") != "success":
                sys.exit("%s: %s: %s" % (title, expr, answer.get("error")))
            shown = shown or bool(answer["data"]["result"])
        if not shown:
            missing.append("%s: %s" % (title, " / ".join(exprs)))
    for name, series, label in label_queries:
        answer = get("/api/v1/label/%s/values" % label, {"match[]": [series.replace("$site", ".*")]})
        if answer.get("status") != "success":
            sys.exit("variable %s: %s" % (name, answer.get("error")))
        if label == "cabinet" and cabinet not in answer["data"]:
            missing.append("variable %s: label_values(%s, %s)" % (name, series, label))
    if not missing:
        break
    if time.monotonic() > deadline:
        sys.exit("no data within %g s for:\n  %s" % (limit, "\n  ".join(missing)))
    time.sleep(2)
print("dashboard: the queries of %d panels and %d variables answered by Prometheus"
      % (len(panels), len(label_queries)))
