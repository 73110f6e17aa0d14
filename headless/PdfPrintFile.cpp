/*
 * Turns printer pages into a PDF on a worker thread. submit puts a job into a one-place slot under
 * the mutex and wakes run, which empties the slot, releases the lock and has write build and store
 * the document. The destructor raises the stop flag and joins; run ends only once the slot is
 * empty.
 */
#include "headless/PdfPrintFile.h"

#include "server/Dialogs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace halvex {

// thread_ is declared last, so the mutex, condition and slot exist before run starts using them.
PdfPrintFile::PdfPrintFile(BytePath path) : path_(std::move(path)), thread_([this] { run(); }) {}

PdfPrintFile::~PdfPrintFile()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void PdfPrintFile::submit(const PrinterPages& pages, Paper paper)
{
    {
        const std::lock_guard lock(mutex_);
        waiting_ = Job{pages, paper}; // the pages' rows are shared, not copied
    }
    wake_.notify_one();
}

void PdfPrintFile::run()
{
    for (;;) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return waiting_ || stopping_; });
        if (!waiting_)
            return; // stopping, and everything is written
        const Job job = std::move(*waiting_);
        waiting_.reset();
        // Unlocked while the PDF is made, so submit can refill the slot without waiting.
        lock.unlock();
        write(job);
    }
}

void PdfPrintFile::write(const Job& job)
{
    QString problem;
    const std::optional<QByteArray> pdf = printerPdf(job.pages, job.paper, &problem);
    if (pdf) {
        if (!written_) {
            // The earlier run's pages are not in this run's document: keep them aside.
            struct stat st {};
            // Cuts the four bytes of the ending: out.pdf gives out.previous.pdf.
            const QByteArray previous = path_.bytes().chopped(4) + ".previous.pdf";
            if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
                ::rename(path_.c_str(), previous.constData());
        }
        if (replaceFileContents(path_, *pdf))
            written_ = true;
        else
            problem = QString::fromLocal8Bit(std::strerror(errno));
    }
    if (!problem.isEmpty())
        StderrDialogs::print(QStringLiteral("Cannot write the printer output to \"%1\": %2")
                                 .arg(path_.displayText(), problem));
}

} // namespace halvex
