// The MIME type the sending role casts a local file with, over files made
// here: ffmpeg's transport streams in 188- and 192-byte packets, a 204-byte
// form made from the 188-byte one, and files that only look like media.
#include "playback_ui/file_playback.hpp"

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "tests/support/harness.hpp"
#include "tests/support/media_fixtures.hpp"

namespace vlui {
namespace {

namespace fs = std::filesystem;
using velvane::testing::ffmpeg_fixture;

// A second of MPEG-2 video in a transport stream; `extra` adds muxer options.
fs::path transportStream(const fs::path& dir, const std::string& name,
                         std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-f",    "lavfi",      "-i", "testsrc2=size=160x120:rate=10",
                                     "-t",    "1",          "-c:v", "mpeg2video",
                                     "-f",    "mpegts"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ffmpeg_fixture(dir, name, args);
}

QString text(const fs::path& path) { return QString::fromStdString(path.string()); }

void write(const fs::path& path, const QByteArray& bytes) {
    QFile file(text(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray read(const fs::path& path) {
    QFile file(text(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

TEST(MimeDetect, Table) {
    velvane::testing::TempDir dir;
    const fs::path made = dir.path() / "made";
    fs::create_directories(made);

    const fs::path ts188 = transportStream(made, "s188.ts");
    const fs::path ts192 = transportStream(made, "s192.m2ts", {"-mpegts_m2ts_mode", "1"});
    // 204-byte packets: each 188-byte packet followed by 16 bytes of parity.
    const QByteArray plain = read(ts188);
    ASSERT_EQ(plain.size() % 188, 0);
    ASSERT_GE(plain.size(), 188 * 6);
    QByteArray rs;
    for (qsizetype at = 0; at < plain.size(); at += 188)
        rs += plain.mid(at, 188) + QByteArray(16, '\xA5');
    write(dir / "s204.mts", rs);
    // A 192-byte stream read as 188 fails; the time code must be skipped.
    ASSERT_NE(static_cast<unsigned char>(read(ts192).at(0)), 0x47);
    ASSERT_EQ(static_cast<unsigned char>(read(ts192).at(4)), 0x47);

    // Not transport streams under a transport-stream name.
    write(dir / "notes.ts", QByteArray("export const answer = 42;\n").repeated(60));
    write(dir / "zeros.ts", QByteArray(1020, '\0'));
    write(dir / "short.ts", plain.left(188 * 4));
    // 204-byte packets whose adaptation-field control is 0 (reserved).
    QByteArray reserved = rs.left(204 * 6);
    for (qsizetype at = 0; at < reserved.size(); at += 204) reserved[at + 3] = '\x00';
    write(dir / "reserved.ts", reserved);

    // Files without a suffix: QMimeDatabase looks at them.
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(text(dir / "picture"), "PNG"));
    write(dir / "words", QByteArray("plain words\n").repeated(20));

    struct Row {
        std::string file;  // in dir
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"clip.mp4", "video/mp4"},  // the table needs no file for other types
        {"clip.M4V", "video/mp4"},
        {"movie.MKV", "video/x-matroska"},
        {"a.mov", "video/quicktime"},
        {"a.webm", "video/webm"},
        {"a.mpeg", "video/mpeg"},
        {"a.3gp", "video/3gpp"},
        {"song.mp2", "audio/mpeg"},
        {"song.Opus", "audio/ogg"},
        {"song.eac3", "audio/eac3"},
        {"photo.JPEG", "image/jpeg"},
        {"photo.tiff", "image/tiff"},
        {"photo.avif", "image/avif"},
        {"list.m3u8", ""},
        {"page.html", ""},
        {"archive.tar.gz", ""},
        {"missing.ts", ""},  // a transport stream that cannot be read
        {"made/s188.ts", "video/mp2t"},
        {"made/s192.m2ts", "video/mp2t"},
        {"s204.mts", "video/mp2t"},
        {"short.ts", "application/octet-stream"},  // four packets are not five
        {"notes.ts", "text/plain"},
        {"zeros.ts", "application/octet-stream"},
        {"reserved.ts", "application/octet-stream"},
        {"picture", "image/png"},
        {"words", "text/plain"},
        {"nothing-here", "application/octet-stream"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(localMediaMimeType(text(dir.path() / row.file)).toStdString(), row.expected);
    }
}

// A FIFO under a transport-stream name has no writer: opening it blocking
// would hold the interface's thread until one came. It is answered at once,
// as a file that cannot be read.
TEST(MimeDetect, FifoUnderAMediaNameDoesNotBlock) {
    velvane::testing::TempDir dir;
    struct Row {
        const char* name;
        bool anything;  // any answer will do, as long as it comes
        const char* expected;
    };
    const Row rows[] = {
        {"clip.ts", false, ""},
        {"clip.M2TS", false, ""},
        {"clip.mts", false, ""},
        {"clip.mp4", false, "video/mp4"},  // by name alone, never opened
        {"pipe", true, ""},                 // QMimeDatabase's own look
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path fifo = dir.path() / row.name;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        auto answer = std::async(std::launch::async,
                                 [&] { return localMediaMimeType(text(fifo)).toStdString(); });
        if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            // Let the blocked reader go before failing: a writer that opens
            // and closes gives it an end of file.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            ADD_FAILURE() << "the sniff waited for a writer";
        }
        const std::string type = answer.get();
        if (!row.anything) {
            EXPECT_EQ(type, row.expected);
        }
    }
}

}  // namespace
}  // namespace vlui
