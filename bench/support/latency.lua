-- wrk script of the latency benchmarks: sends the bench token and prints one line,
-- "p50_us <n> p99_us <n> requests <n> errors <n>" (errors: non-2xx, connect, read, write, timeout).
wrk.headers["authToken"] = "bench-token"
done = function(summary, latency, requests)
  io.write(string.format("p50_us %d p99_us %d requests %d errors %d\n", latency:percentile(50),
    latency:percentile(99), summary.requests,
    summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
