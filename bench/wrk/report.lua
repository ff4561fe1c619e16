-- Shared by every wrk run of bench/run: one machine-readable line at the end.
function done(summary, latency, requests)
  local errors = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d bytes=%d p50_us=%d p99_us=%d errors=%d non2xx=%d\n",
    summary.requests, summary.duration, summary.bytes, latency:percentile(50.0),
    latency:percentile(99.0), errors.connect + errors.read + errors.write + errors.timeout,
    errors.status))
end
