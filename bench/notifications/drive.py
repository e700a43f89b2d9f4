"""Drives the notification benchmark of run.sh: writes the alerts of each round, waits for the
collector to store them and the receiver to log the messages, and prints the figures."""
import argparse
import json
import os
import time

import psycopg2


def alerts_file(path, count, first_group, groups):
    alerts = [{"labels": {"alertname": f"rule-{first_group + i % groups}", "group": f"group-{first_group + i % groups}",
                          "instance": f"10.{i // 62500}.{i // 250 % 250}.{i % 250}:9100", "job": "node",
                          "severity": "严重", "metric": "cpu", "userName": "b", "departmentName": "ops"},
               "annotations": {"summary": "cpu high", "description": "cpu at 93%"}, "state": "firing",
               "activeAt": "2024-05-01T00:30:00Z", "value": "93"} for i in range(count)]
    scratch = path + ".new"
    with open(scratch, "w") as f:
        json.dump({"status": "success", "data": {"alerts": alerts}}, f)
    os.replace(scratch, path)
    return time.monotonic(), time.time()


def wait_stored(conn, count, first_group, groups):
    cur = conn.cursor()
    names = [f"group-{first_group + g}" for g in range(groups)]
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        cur.execute("SELECT count(*) FROM alerts WHERE group_id = ANY(%s)", (names,))
        if cur.fetchone()[0] >= count:
            return time.monotonic(), time.time()
        time.sleep(0.005)
    raise SystemExit(f"the occurrences of round {first_group} were not all stored within 120 s")


def read_keys(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        # "-": a request without the key (the port probe), not a message.
        return [line.split() for line in f if len(line.split()) == 2 and line.split()[1] != "-"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--alerts")
    parser.add_argument("--count", type=int)
    parser.add_argument("--keys")
    parser.add_argument("--pg-host")
    parser.add_argument("--pg-port")
    parser.add_argument("--pg-user")
    args = parser.parse_args()
    conn = psycopg2.connect(host=args.pg_host, port=args.pg_port, user=args.pg_user, dbname="bench_notify")
    conn.autocommit = True

    start, _ = alerts_file(args.alerts, args.count, 0, 100)  # round A: rules without channels
    stored_a, _ = wait_stored(conn, args.count, 0, 100)
    cycle_a = stored_a - start
    time.sleep(2)

    start, _ = alerts_file(args.alerts, args.count, 100, 100)  # round B: linked to the channel
    stored, stored_wall = wait_stored(conn, args.count, 100, 100)
    cycle_b = stored - start
    deadline = time.monotonic() + 120
    while len(read_keys(args.keys)) < args.count and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(1)  # a message sent twice would arrive meanwhile
    keys = read_keys(args.keys)
    last = max(float(t) for t, _ in keys) if keys else float("nan")
    unique = len({k for _, k in keys})
    print(f"occurrences per round: {args.count}, one webhook channel (nginx), 4 senders")
    print(f"collector cycle alone (round A, pull wait included): {cycle_a * 1000:.0f} ms")
    print(f"collector cycle with the outbox (round B):          {cycle_b * 1000:.0f} ms")
    print(f"messages received: {len(keys)}, distinct: {unique}, twice: {len(keys) - unique}")
    print(f"last message after the cycle: {(last - stored_wall) * 1000:.0f} ms (goal: under 2000 ms, none twice)")


if __name__ == "__main__":
    main()
