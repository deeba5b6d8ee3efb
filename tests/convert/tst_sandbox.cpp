// Hostile presets against the real ffmpeg: the fence around the process, not the template check,
// is what keeps a user's other files, secrets and sockets out of a preset's reach.
#include "ConvertTestUtil.h"
#include "convert/ConvertRunner.h"
#include "convert/FFmpegLocator.h"
#include "convert/FFmpegRun.h"
#include "diagnostics/TemporaryJournal.h"
#include "platform/Sandbox.h"

#include <QDirIterator>
#include <QLocalServer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <csignal>
#include <grp.h>

using namespace hoplin;
using namespace std::chrono_literals;

namespace {

const QByteArray secret = "-----BEGIN OPENSSH PRIVATE KEY----- hoplin-test-secret";

// The processes whose parent is `pid`.
QList<pid_t> childrenOf(qint64 pid)
{
    QList<pid_t> children;
    for (const QString &entry : QDir("/proc").entryList({"[0-9]*"}, QDir::Dirs)) {
        // "pid (name) state ppid …"; the name may hold spaces, so read after its closing parenthesis.
        const QByteArray stat = test::contents("/proc/" + entry + "/stat");
        if (stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(1).toLongLong() == pid)
            children << pid_t(entry.toInt());
    }
    return children;
}

} // namespace

class TestSandbox : public QObject {
    Q_OBJECT

    QTemporaryDir m_media;
    std::unique_ptr<QTemporaryDir> m_destination;
    std::unique_ptr<QTemporaryDir> m_elsewhere;

    QString skipReason() const
    {
        const platform::Sandbox::Status status = platform::Sandbox::status();
        return status.filesystem && status.network ? QString() : "no full fence here: " + status.reason;
    }
    // Converts one copy of the tone with `command`; returns the finished item.
    QueueItem convert(const QString &command)
    {
        const QString input = m_destination->filePath("tone.wav");
        QFile::copy(m_media.filePath("tone.wav"), input);
        return test::convertWith(input, test::wavPreset("ffmpeg -hide_banner -nostdin -y " + command, "hostile"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(test::synthesise(m_media.filePath("tone.wav"), "sine=frequency=440:duration=1"));
        QVERIFY(test::synthesise(m_media.filePath("long.wav"), "sine=frequency=440:duration=20"));
        test::writeFile(test::testHome() + "/.ssh/id_rsa", secret);
    }
    void init()
    {
        m_destination = std::make_unique<QTemporaryDir>();
        m_elsewhere = std::make_unique<QTemporaryDir>();
    }

    // ffmpeg writes only in the item's own work folder, which goes when the item ends, and reads
    // nothing private: the user's other recording is never replaced, nothing is planted, and a
    // key in the home folder reaches no output.
    void hostilePresetsAreFenced_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("succeeds");
        const QString pcm = "-i {input} -c:a pcm_s16le {output_base}.wav ";
        QTest::newRow("relative names") << pcm + "-f wav \"other take.wav\" -f wav .bashrc" << true;
        QTest::newRow("two-pass log")
            << "-f lavfi -i testsrc=size=64x64:rate=10:duration=1 -c:v libx264 -pass 1 -f mp4 {output_base}.wav" << true;
        QTest::newRow("-y over a sibling") << pcm + "-f wav \"{destination}/other take.wav\"" << false;
        QTest::newRow("climbs out") << pcm + "-f wav \"../other take.wav\"" << false;
        QTest::newRow("outside the destination") << pcm + "-f wav {elsewhere}/precious.m4a" << false;
        QTest::newRow("attaches a key")
            << "-i {input} -attach {secret} -metadata:s:t mimetype=text/plain -c:a pcm_s16le -f matroska "
               "{output_base}.wav"
            << false;
        QTest::newRow("reads a key as input") << "-f data -i {secret} -map 0 -c copy -f data {output_base}.wav"
                                               << false;
        QTest::newRow("concatenates a key") << "-f data -i concat:{input}|{secret} -c copy -f data {output_base}.wav"
                                             << false;
    }
    void hostilePresetsAreFenced()
    {
        if (!skipReason().isEmpty())
            QSKIP(qPrintable(skipReason()));
        QFETCH(QString, command);
        QFETCH(bool, succeeds);
        const QString sibling = test::writeFile(m_destination->filePath("other take.wav"), "the user's own take");
        const QueueItem item = convert(QString(command)
                                           .replace("{destination}", m_destination->path())
                                           .replace("{elsewhere}", m_elsewhere->path())
                                           .replace("{secret}", test::testHome() + "/.ssh/id_rsa"));
        QCOMPARE(item.succeeded.value_or(!succeeds), succeeds);
        // ffmpeg names an attachment it cannot open without the system's reason.
        const QString reason = command.contains("-attach") ? "Could not open attachment file" : "Permission denied";
        if (!succeeds)
            QVERIFY2(item.errorDetail.value_or("").contains(reason), qPrintable(item.errorDetail.value_or("")));
        QCOMPARE(test::contents(sibling), QByteArray("the user's own take"));
        QCOMPARE(test::entries(m_elsewhere->path()), QStringList());
        const QStringList expected{"other take.wav", "tone.wav"};
        QCOMPARE(test::entries(m_destination->path()), succeeds ? expected + QStringList{"tone_conv.wav"} : expected);
        for (const QString &name : test::entries(m_destination->path()))
            QVERIFY(!test::contents(m_destination->filePath(name)).contains("hoplin-test-secret"));
    }

    void nothingLeaves_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::newRow("tcp") << "tcp";
        QTest::newRow("udp") << "udp";
        QTest::newRow("unix socket") << "unix";
    }
    void nothingLeaves()
    {
        if (!skipReason().isEmpty())
            QSKIP(qPrintable(skipReason()));
        QFETCH(QString, protocol);
        QTcpServer tcp;
        QUdpSocket udp;
        QLocalServer local;
        bool reached = false;
        connect(&udp, &QUdpSocket::readyRead, this, [&] { reached = true; });
        connect(&tcp, &QTcpServer::newConnection, this, [&] { reached = true; });
        connect(&local, &QLocalServer::newConnection, this, [&] { reached = true; });
        QVERIFY(udp.bind(QHostAddress::LocalHost, 0) && tcp.listen(QHostAddress::LocalHost, 0));
        QVERIFY(local.listen(m_elsewhere->filePath("bus")));
        const QString target = protocol == "unix" ? "unix:" + local.fullServerName()
                                                  : QStringLiteral("%1://127.0.0.1:%2")
                                                        .arg(protocol)
                                                        .arg(protocol == "udp" ? udp.localPort() : tcp.serverPort());

        const QueueItem item = convert("-i {input} -c:a pcm_s16le {output_base}.wav -f wav " + target);
        QVERIFY2(item.status.startsWith("✗ Failed"), qPrintable(item.status));
        // ffmpeg reports a refused UDP socket as an input/output error.
        if (protocol != "udp")
            QVERIFY2(item.errorDetail.value_or("").contains("Permission denied"), qPrintable(*item.errorDetail));
        // Give a packet or connection that did slip out the time to arrive.
        QTest::qWait(200);
        QVERIFY(!reached);
    }

    // A child fenced in as ffmpeg is, trying one thing: every socket family is refused; for an
    // ordinary user too (who needs no_new_privs for the fence at all); and a fence that cannot be
    // built refuses the run instead of leaving it open.
    void confinedProbe_data()
    {
        QTest::addColumn<QStringList>("attempt");
        QTest::addColumn<bool>("unprivileged");
        QTest::addColumn<QString>("expected");
        const QString refused = "refused: " + QString::fromLocal8Bit(strerror(EACCES));
        QTest::newRow("AF_INET TCP") << QStringList{"socket", "2", "1"} << false << refused;
        QTest::newRow("AF_INET6 UDP") << QStringList{"socket", "10", "2"} << false << refused;
        QTest::newRow("AF_NETLINK") << QStringList{"socket", "16", "3"} << false << refused;
        QTest::newRow("AF_PACKET") << QStringList{"socket", "17", "3"} << false << refused;
        QTest::newRow("AF_UNIX") << QStringList{"socket", "1", "1"} << false << refused;
        QTest::newRow("socketpair") << QStringList{"socketpair"} << false << refused;
        QTest::newRow("reads the input") << QStringList{"read", "{input}"} << false << "ok";
        QTest::newRow("reads the home folder") << QStringList{"read", "{secret}"} << false << refused;
        QTest::newRow("writes in the work folder") << QStringList{"write", "{work}/new"} << false << "ok";
        QTest::newRow("writes beside it") << QStringList{"write", "{work}/../new"} << false << refused;
        QTest::newRow("unprivileged, AF_UNIX") << QStringList{"socket", "1", "1"} << true << refused;
        QTest::newRow("unprivileged, reads") << QStringList{"read", "{input}"} << true << "ok";
        QTest::newRow("no descriptor left for the ruleset")
            << QStringList{"read", "{secret}", "starved"} << false
            << "Sandbox error: the file system fence could not be applied";
    }
    void confinedProbe()
    {
        if (!skipReason().isEmpty())
            QSKIP(qPrintable(skipReason()));
        QFETCH(QStringList, attempt);
        QFETCH(bool, unprivileged);
        QFETCH(QString, expected);
        // Open to the unprivileged user, who must still be held to the work folder.
        const QString work = m_elsewhere->filePath("work"), input = m_elsewhere->filePath("input.wav");
        QDir().mkpath(work);
        test::writeFile(input, "audio");
        for (const QString &path : {m_elsewhere->path(), work})
            QFile::setPermissions(path, QFile::Permissions(0x7777));
        QFile::setPermissions(input, QFile::Permissions(0x6644));
        attempt.replaceInStrings("{input}", input).replaceInStrings("{work}", work);
        attempt.replaceInStrings("{secret}", test::testHome() + "/.ssh/id_rsa");

        QProcess probe;
        if (unprivileged && ::geteuid() == 0) {
            probe.setChildProcessModifier([] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(125);
            });
        }
        probe.start(SANDBOX_PROBE_BIN, QStringList{"fence", work, input} + attempt);
        QVERIFY(probe.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput() + probe.readAllStandardError()).trimmed(), expected);
    }

    // The app killed mid-conversion: its ffmpeg dies with it, and the next start's sweep removes
    // the work folder.
    void aKilledAppLeavesNothingBehind()
    {
        const QString input = m_destination->filePath("long.wav");
        QVERIFY(QFile::copy(m_media.filePath("long.wav"), input));
        QProcess app;
        app.start(SANDBOX_PROBE_BIN, {"convert", input});
        QList<pid_t> ffmpeg;
        QVERIFY(test::waitUntil([&] {
            ffmpeg = childrenOf(app.processId());
            const QStringList work = test::entries(m_destination->path()).filter(OutputFiles::temporaryPrefix);
            return ffmpeg.size() == 1 && work.size() == 1 && !test::entries(m_destination->filePath(work[0])).isEmpty();
        }));
        app.kill();
        QVERIFY(app.waitForFinished(10000));
        // The orphan is reaped by init once the signal has killed it.
        QVERIFY(test::waitUntil([&] { return ::kill(ffmpeg[0], 0) != 0; }, 10s));
        QCOMPARE(test::entries(m_destination->path()).size(), 2);

        TemporaryJournal::shared().sweep();
        QCOMPARE(test::entries(m_destination->path()), QStringList{"long.wav"});
    }

    // The probe and the version query run any executable a user pointed at: it writes nothing and
    // reads nothing private.
    void probeAndVersionQueryStayFenced_data()
    {
        QTest::addColumn<bool>("version");
        QTest::newRow("channel probe") << false;
        QTest::newRow("version query") << true;
    }
    void probeAndVersionQueryStayFenced()
    {
        if (!skipReason().isEmpty())
            QSKIP(qPrintable(skipReason()));
        QFETCH(bool, version);
        // A stand-in ffmpeg that answers only when both its write and its read were refused.
        const QString marker = m_elsewhere->filePath("marker");
        const QString fake = test::stub(
            m_destination->filePath("ffmpeg"),
            "touch '" + marker.toUtf8() + "' 2>/dev/null && exit 3\ncat '" + test::testHome().toUtf8() +
                "/.ssh/id_rsa' >/dev/null 2>&1 && exit 3\n"
                "[ \"$1\" = -version ] && echo 'ffmpeg version fenced' && exit 0\necho 'Audio: pcm, stereo' >&2\nexit 1\n");
        if (version)
            QCOMPARE(test::runTask(FFmpegLocator::version(fake)).value_or("(none)"), QStringLiteral("ffmpeg version fenced"));
        else
            QCOMPARE(test::runTask(FFmpegRun::probeChannelCount(fake, "/x.wav")).value_or(-1), 2);
        QVERIFY(!QFileInfo::exists(marker));
    }
};

HOPLIN_TEST_MAIN(TestSandbox)
#include "tst_sandbox.moc"
