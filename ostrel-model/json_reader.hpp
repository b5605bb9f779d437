#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel-model/fault.hpp"
#include "ostrel-model/run.hpp"

namespace ostrel::model {

// Why and where the reader stopped: its message, and the line (from 1) and column (characters
// before the place on that line) it stopped at.
struct ReadError {
    std::string message;
    size_t line = 1;
    size_t column = 0;

    // The reader's text: the message, then " at line L column C".
    std::string display() const;

    bool operator==(const ReadError&) const = default;
};

// The three documents the system reads.
std::expected<Run, ReadError> read_run(std::string_view text);
std::expected<std::vector<FaultSpec>, ReadError> read_fault_list(std::string_view text);
std::expected<std::vector<ProxyFaults>, ReadError> read_proxy_faults(std::string_view text);

}  // namespace ostrel::model
