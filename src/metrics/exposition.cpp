/*
 * Writes metrics in the Prometheus text format, appending to one string. Family opens a metric
 * with its HELP and TYPE lines, and the samples after it belong to it, so it has to be called
 * first and once per name. Single and ByLabel take care of that themselves, while Sample and
 * HistogramSamples leave it to the caller.
 */
#include "metrics/exposition.h"

#include <cmath>

#include <fmt/format.h>

namespace qpm::metrics {
namespace {

// The format spells these values NaN, +Inf and -Inf, where fmt would write nan and inf. Other
// values get the shortest text that reads back as the same number, so 0.1 stays 0.1.
void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Label values escape backslash, double quote and line feed; HELP texts the first and the last.
void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ");
  AppendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Ends with the blank before the value, which the caller appends. A non-empty `le` goes last, as
// in x_bucket{path="/a",le="0.5"}; with neither labels nor `le` the braces are left out.
void Exposition::Head(std::string_view name, const Labels& labels, std::string_view le) {
  out_.append(name);
  if (labels.empty() && le.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out_ += ',';
    first = false;
    out_.append(key).append("=\"");
    AppendEscaped(out_, value, true);
    out_ += '"';
  }
  if (!le.empty()) {
    if (!first) out_ += ',';
    out_.append("le=\"").append(le).append("\"");
  }
  out_.append("} ");
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value) {
  Head(name, labels);
  AppendNumber(out_, value);
  out_ += '\n';
}

// Counts stay integers, since a double cannot hold every whole number above 2^53.
void Exposition::Sample(std::string_view name, const Labels& labels, uint64_t value) {
  Head(name, labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void Exposition::HistogramSamples(std::string_view name, const Labels& labels, const Histogram::Snapshot& s) {
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < s.cumulative.size(); ++i) {
    std::string le;
    if (i < s.upper_bounds.size()) {
      AppendNumber(le, s.upper_bounds[i]);
    } else {
      le = "+Inf";
    }
    Head(bucket, labels, le);
    fmt::format_to(std::back_inserter(out_), "{}\n", s.cumulative[i]);
  }
  Sample(std::string(name) + "_sum", labels, s.sum);
  // Taken from the last bucket, so that _count and the +Inf bucket agree as the format requires;
  // an empty snapshot gives 0.
  Sample(std::string(name) + "_count", labels, s.cumulative.empty() ? uint64_t{0} : s.cumulative.back());
}

void Exposition::Single(std::string_view name, std::string_view type, std::string_view help, double value) {
  Family(name, type, help);
  Sample(name, {}, value);
}

void Exposition::Single(std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
  Family(name, type, help);
  Sample(name, {}, value);
}

void Exposition::ByLabel(std::string_view name, std::string_view type, std::string_view help, std::string_view label,
                         std::initializer_list<std::pair<std::string_view, uint64_t>> samples) {
  Family(name, type, help);
  for (const auto& [value, count] : samples) Sample(name, {{label, value}}, count);
}

}  // namespace qpm::metrics
