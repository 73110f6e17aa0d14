#pragma once

#include "platform/BytePath.h"
#include "printer/PrinterPages.h"
#include "printer/PrinterPdf.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace halvex {

// The headless print file as a PDF of this run's pages. Each flush's pages are made into a
// PDF and written on a thread of its own, the file rewritten whole (a file beside it,
// synced, renamed over it), so neither a long document nor a slow card holds up the CoCo's
// replies. Only the newest pages wait: a flush that comes while a PDF is being written
// replaces the pages waiting. A PDF of an earlier run found there at the first write is
// kept as NAME.previous.pdf. At the end, the pages waiting are written before it returns.
class PdfPrintFile final {
public:
    explicit PdfPrintFile(BytePath path);
    ~PdfPrintFile();
    PdfPrintFile(const PdfPrintFile&) = delete;
    PdfPrintFile& operator=(const PdfPrintFile&) = delete;

    void submit(const PrinterPages& pages, Paper paper);

private:
    struct Job {
        PrinterPages pages;
        Paper paper;
    };
    void run();
    void write(const Job& job);

    const BytePath path_;
    bool written_ = false; // by the writing thread: this run has written the file
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Job> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace halvex
