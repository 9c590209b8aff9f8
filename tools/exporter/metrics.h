// The metrics of a status-file snapshot as text for Prometheus: the
// OpenMetrics text format, or the older Prometheus text format that
// node_exporter's textfile collector reads.
#ifndef HORLO_METRICS_H
#define HORLO_METRICS_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "statusread.h"

enum class text_format { OPENMETRICS, PROMETHEUS };

using metric_labels = std::vector<std::pair<std::string, std::string>>;

// One exposition, family by family.
class metrics_text {
public:
    enum kind { GAUGE, COUNTER };
    explicit metrics_text(text_format f) : format_(f) {}
    // Starts a family.  `unit` is the unit its name ends in, or nullptr.
    void family(const std::string &name, kind k, const std::string &help, const char *unit = nullptr);
    void sample(const metric_labels &labels, double value);
    void sample(const metric_labels &labels, uint64_t value);
    // The text, with the end marker where the format has one.
    std::string finish();

private:
    void sample_name(const metric_labels &labels);
    text_format format_;
    std::string out_;
    std::string name_;
    kind kind_ = GAUGE;
};

// A label value as the text formats quote it: backslash, double quote and
// line feed escaped; bytes that are no UTF-8 replaced by U+FFFD.
std::string metric_label_escape(const std::string &value);

// The kind of module a source belongs to, from its name: "dcf77", "m12",
// "ntp" for a dotted IPv4 address, else the word before "_N", else "other".
std::string source_type(const std::string &name);

// All metrics: those of the file when `readable`, and whether it was.
std::string render_metrics(const status_snapshot &snap, bool readable, text_format format);

#endif
