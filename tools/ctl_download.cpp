// kyrane-ctl download: the photometer memory to a raw image, converted to CSV and sent to a
// broker on request.

#include "conversion.h"
#include "ctl_host.h"
#include "filewriter.h"
#include "text.h"

#include <QDir>
#include <QFile>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace kyrane::ctl {

namespace {

// Outside Q_OS_UNIX the answer is false, so progress() there prints plain lines instead of
// redrawing a bar.
bool isTerminal(int fd)
{
#ifdef Q_OS_UNIX
    return ::isatty(fd) == 1;
#else
    Q_UNUSED(fd);
    return false;
#endif
}

// The command's path: parse() settles and checks every output, run() starts the transfer, and the
// session's signals drive progress() and then downloaded(). Each branch of downloaded() ends in
// Host::finish; without that call the event loop would go on running.
class Download : public Work {
public:
    explicit Download(Host& host)
        : Work(host)
    {
        connect(&host.session(), &PhotometerSession::downloadProgress, this, &Download::progress);
        connect(&host.session(), &PhotometerSession::downloadFinished, this, &Download::downloaded);
    }

    std::optional<int> parse(int argc, char** argv, int first) override
    {
        std::vector<cli::Option> options = brokerOptions("--publish", m_pub);
        options.push_back({ "--convert", {}, cli::set(m_convert) });
        options.push_back({ "--force", {}, cli::set(m_force) });
        // The operand reader returns an error text, or an empty string to accept the file. It runs
        // inside parse(), so m_image and the flags can be checked only after this statement.
        if (const auto stop = m_host.parser(std::move(options))
                                  .operands([this](std::string_view file) {
                                      if (!m_image.empty())
                                          return "unexpected " + std::string(file);
                                      m_image = Host::absolutePath(std::string(file));
                                      return std::string();
                                  })
                                  .parse(argc, argv, first))
            return stop;
        if (m_image.empty())
            return m_host.badUsage(QStringLiteral("download: FILE.dat is missing"));
        if (m_force && !m_convert)
            return m_host.badUsage(QStringLiteral("download: --force goes with --convert"));
        // -1 means go on; 0 or more is an exit status to end with.
        if (const int refused = m_host.checkPublishing(m_pub); refused >= 0)
            return refused;
        // Refused before the photometer is asked anything: a device, a FIFO or a folder
        // would be replaced by a regular file, and the CSV must not be the image itself.
        if (const int refused = Host::refusedOutput(m_image, {}); refused >= 0)
            return refused;
        // A CSV already there is kept unless --force, as kyrane-convert keeps it: said before
        // the photometer is asked anything.
        if (m_convert) {
            const WriteResult check = checkOutput(csvPathFor(m_image), { m_image },
                m_force ? ExistingFile::Replace : ExistingFile::Keep);
            if (!check.ok()) {
                // The hint is added only when the CSV exists, as --force lifts no other refusal.
                std::fprintf(stderr, "kyrane-ctl: %s%s\n", check.error.c_str(),
                    check.refusal == OutputRefusal::Exists ? " (--force replaces it)" : "");
                return Failed;
            }
        }
        return std::nullopt;
    }

    // A request refused at once ends the run through check(); otherwise the outcome arrives in
    // downloaded().
    void run() override { m_host.check(m_host.session().downloadTo(m_image)); }

private:
    void progress(qint64 received, qint64 expected, int)
    {
        // Multiplied before dividing, in 64 bits: 500 of 2000 bytes gives 25, where dividing first
        // would give 0. An expected size of 0 counts as 100 and avoids a division by zero.
        const int percent = expected > 0 ? int(received * 100 / expected) : 100;
        if (isTerminal(2)) {
            // One mark for 5 percent, 20 in all: 47% draws 9, and the format pads the rest so that
            // each redraw covers the last.
            const int filled = percent / 5;
            std::fprintf(stderr, "\r[%-20s] %3d%%  %lld of %lld bytes",
                std::string(std::size_t(filled), '#').c_str(), percent,
                static_cast<long long>(received), static_cast<long long>(expected));
        } else if (percent / 10 != m_lastPercent / 10) {
            // One line when the tens change: after 19, 20 prints and 21 to 29 do not. The initial
            // -1 divides to 0, so nothing is printed below 10%.
            std::fprintf(stderr, "%d%%\n", percent);
        }
        m_lastPercent = percent;
    }

    void downloaded(const DownloadResult& r)
    {
        // Closes the bar's line so that the next message does not land on it; -1 means no progress
        // came and no bar was drawn.
        if (isTerminal(2) && m_lastPercent >= 0)
            std::fputc('\n', stderr);
        if (!r.ok()) {
            std::fprintf(stderr, "kyrane-ctl: %s\n", qUtf8Printable(r.message));
            m_host.finish(Failed);
            return;
        }
        std::printf("downloaded: %lld bytes to %s\n", static_cast<long long>(r.receivedBytes),
            qUtf8Printable(QDir::toNativeSeparators(r.fileName)));
        if (m_convert) {
            const std::string csv = csvPathFor(m_image);
            // The choice between keeping and replacing is passed again, because a CSV may have
            // appeared since parse() checked, while the download ran.
            const ConversionResult c =
                convertRawFile(m_image, csv, m_force ? ExistingCsv::Replace : ExistingCsv::Keep);
            if (!c.ok()) {
                std::fprintf(stderr, "kyrane-ctl: conversion: %s%s\n", c.error.c_str(),
                    c.csvExists ? " (--force replaces it)" : "");
                m_host.finish(Failed);
                return;
            }
            std::printf("converted: %s to %s\n",
                countText(c.sequences, "sequence", "sequences").c_str(),
                qUtf8Printable(QDir::toNativeSeparators(QFile::decodeName(csv.c_str()))));
        }
        if (m_pub.on()) {
            // The night just downloaded; finish() waits for its acknowledgement.
            Uplink& uplink = m_host.makeUplink(m_pub, std::string {});
            // The CSV is sent when there is one, otherwise the raw image. A failed conversion has
            // returned above, so nothing is sent then.
            uplink.publisher().add(
                QFile::decodeName(m_convert ? csvPathFor(m_image).c_str() : m_image.c_str()));
            // Made and started before finish(), which waits for acknowledgements only if the
            // uplink already exists.
            uplink.start();
        }
        // With an uplink, Done is provisional: the host can still turn it into Failed when the
        // broker's side ends badly.
        m_host.finish(Done);
    }

    std::string m_image; // the raw image's path, bytes as given
    bool m_convert = false;
    bool m_force = false; // --convert replaces a CSV already there
    PublishSettings m_pub;
    int m_lastPercent = -1;
};

} // namespace

std::unique_ptr<Work> makeDownload(Host& host)
{
    return std::make_unique<Download>(host);
}

} // namespace kyrane::ctl
