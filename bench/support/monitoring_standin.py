"""The monitoring server of the benchmarks that run the whole service, on 127.0.0.1:PORT.

/api/v1/alerts answers at once with the contents of --alerts (no alerts when not given, read
anew on every request so that a benchmark may replace it); every other path, the metric queries,
answers an empty vector, after --query-delay seconds when given.
Usage: monitoring_standin.py PORT [--alerts FILE] [--query-delay SECONDS]
"""
import argparse
import http.server
import time

NO_ALERTS = b'{"status":"success","data":{"alerts":[]}}'
EMPTY_QUERY = b'{"status":"success","data":{"resultType":"vector","result":[]}}'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--alerts")
    parser.add_argument("--query-delay", type=float, default=0.0)
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_GET(self):
            if self.path.startswith("/api/v1/alerts"):
                body = NO_ALERTS
                if args.alerts:
                    with open(args.alerts, "rb") as f:
                        body = f.read()
            else:
                time.sleep(args.query_delay)
                body = EMPTY_QUERY
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
