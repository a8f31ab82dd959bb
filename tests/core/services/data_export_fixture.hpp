#pragma once
// Reading export archives back with the system's unzip, and collecting the
// progress events an export publishes.

#include "core/runtime/event_emitter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace dovrel::testing {

// Runs a shell command line and returns what it printed.
inline std::string command_output(const std::string& line) {
    std::string output;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        std::array<char, 4096> chunk{};
        while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
        ::pclose(pipe);
    }
    return output;
}

inline std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

// The entry names of an archive, in the order they are stored.
inline std::vector<std::string> zip_entries(const std::filesystem::path& archive) {
    std::vector<std::string> names;
    const std::string listing = command_output("unzip -Z1 " + shell_quoted(archive.string()) + " 2>/dev/null");
    std::size_t start = 0;
    while (start < listing.size()) {
        const auto end = listing.find('\n', start);
        names.push_back(listing.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

// One entry's bytes. unzip treats [ ] * ? in names as wildcards; escape them.
inline std::string zip_entry(const std::filesystem::path& archive, const std::string& name) {
    std::string pattern;
    for (char c : name) {
        if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') pattern.push_back('\\');
        pattern.push_back(c);
    }
    return command_output("unzip -p " + shell_quoted(archive.string()) + " " + shell_quoted(pattern) + " 2>/dev/null");
}

// Every stored entry's details as unzip's verbose listing prints them.
inline std::string zip_details(const std::filesystem::path& archive) {
    return command_output("unzip -Z -v " + shell_quoted(archive.string()) + " 2>&1");
}

// The archive's entries must all be deflated regular files of mode 0644
// dated 1980-01-01 00:00 without ZIP64 fields.
inline void expect_entry_options(const std::filesystem::path& archive, std::size_t entries) {
    const std::string details = zip_details(archive);
    const auto count = [&](std::string_view needle) {
        std::size_t n = 0;
        for (auto at = details.find(needle); at != std::string::npos; at = details.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("compression method:                             deflated"), entries) << details;
    EXPECT_EQ(count("file last modified on (DOS date/time):          1980 Jan 1 00:00:00"), entries) << details;
    EXPECT_EQ(count("Unix file attributes (100644 octal):            -rw-r--r--"), entries) << details;
    EXPECT_EQ(count("file system or operating system of origin:      Unix"), entries) << details;
    EXPECT_EQ(count("Zip64"), 0u) << details;
    EXPECT_EQ(count("ZIP64"), 0u) << details;
}

// The payloads published on one channel while it lives.
class ChannelRecorder {
public:
    explicit ChannelRecorder(std::string channel) : channel_(std::move(channel)) {
        id_ = runtime::event_emitter::emitter().add_listener([this](const runtime::event_emitter::EmittedEvent& e) {
            if (e.channel != channel_) return;
            std::lock_guard lock(mutex_);
            payloads_.push_back(e.payload);
        });
    }
    ~ChannelRecorder() { runtime::event_emitter::emitter().remove_listener(id_); }
    ChannelRecorder(const ChannelRecorder&) = delete;
    ChannelRecorder& operator=(const ChannelRecorder&) = delete;

    std::vector<std::string> payloads() const {
        std::lock_guard lock(mutex_);
        return payloads_;
    }

private:
    std::string channel_;
    std::uint64_t id_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> payloads_;
};

}  // namespace dovrel::testing
