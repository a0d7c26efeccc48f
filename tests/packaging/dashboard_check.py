#!/usr/bin/env python3
"""Every query of a Grafana dashboard asked of a real Prometheus: the panel
targets with the dashboard's variables set ($cabinet to CABINET), and the
cabinet variable's label_values(). Each must parse and return data. Asks
again until all answer or the time limit passes.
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
    return expr.replace("$cabinet", cabinet).replace("$__rate_interval", "1m")


queries = []
for panel in dashboard["panels"]:
    for target in panel["targets"]:
        queries.append((panel["title"], instantiate(target["expr"])))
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
    for title, expr in queries:
        answer = get("/api/v1/query", {"query": expr})
        if answer.get("status") != "success":
            sys.exit("%s: %s: %s" % (title, expr, answer.get("error")))
        if not answer["data"]["result"]:
            missing.append("%s: %s" % (title, expr))
    for name, series, label in label_queries:
        answer = get("/api/v1/label/%s/values" % label, {"match[]": [series]})
        if cabinet not in answer.get("data", []):
            missing.append("variable %s: label_values(%s, %s)" % (name, series, label))
    if not missing:
        break
    if time.monotonic() > deadline:
        sys.exit("no data within %g s for:\n  %s" % (limit, "\n  ".join(missing)))
    time.sleep(2)
print("dashboard: %d panel queries and %d variable answered by Prometheus"
      % (len(queries), len(label_queries)))
