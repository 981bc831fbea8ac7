/*
 * Packs a view's rows into drag data, reads such data or a file manager's URLs back on the drop,
 * and builds the menu that asks what to do. A drag between views is recognised by process id and
 * view serial, while files from outside go through droppedPaths and then readDroppedFiles, which
 * turns paths into listing entries of a single directory. The functions share no state.
 */
#include "ui/DragDrop.h"

#include "config/Keys.h"
#include "config/Settings.h"

#include <QByteArray>
#include <QMenu>
#include <QMimeData>
#include <QUrl>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn::ui {

QMimeData* makeViewDragData(std::uint64_t viewSerial, bool local, const std::string& directory,
                            const std::vector<FileDetails>& entries) {
    auto* data = new QMimeData;
    // Process 1234 and view 7 give "1234 7". The process id is needed because another running
    // instance may have a view with the same serial.
    data->setData(kViewDragMime, QByteArray::number(static_cast<qint64>(::getpid())) + ' ' +
                                     QByteArray::number(static_cast<qulonglong>(viewSerial)));
    // A remote view's rows are no files of this machine: the file manager
    // gets nothing it could take.
    if (local) {
        std::string base = directory;
        // "/home/u" becomes "/home/u/", while "/" is left alone so that no path starts with two
        // slashes.
        if (!base.empty() && base.back() != '/')
            base += '/';
        QList<QUrl> urls;
        for (const FileDetails& e : entries) {
            // The top level lists places by their full paths.
            const std::string path = base.empty() ? e.name : base + e.name;
            // Only absolute paths become URLs; an entry of the top level whose name is not a full
            // path is left out.
            if (!path.empty() && path[0] == '/')
                urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
        }
        if (!urls.isEmpty())
            data->setUrls(urls);
    }
    return data;
}

std::uint64_t viewSerialOf(const QMimeData& data) {
    const QList<QByteArray> parts = data.data(kViewDragMime).split(' ');
    // Data without this format comes back empty and splits into a single part, so a foreign drag
    // ends here with 0.
    if (parts.size() != 2)
        return 0;
    bool pidOk = false;
    bool serialOk = false;
    const qint64 pid = parts[0].toLongLong(&pidOk);
    const qulonglong serial = parts[1].toULongLong(&serialOk);
    if (!pidOk || !serialOk || pid != static_cast<qint64>(::getpid()))
        return 0;
    return serial;
}

std::vector<std::string> droppedPaths(const QMimeData& data) {
    std::vector<std::string> out;
    if (!data.hasUrls())
        return out;
    for (const QUrl& url : data.urls()) {
        // URLs of other schemes, such as http, are skipped without notice, so the result may be
        // shorter than the list or empty.
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            out.push_back(url.toLocalFile().toStdString());
    }
    return out;
}

namespace {

// The file's time to the minute, as a listing shows it.
std::int64_t toTheMinute(std::time_t t) {
    std::tm local{};
    // A time that cannot be converted is passed on with its seconds. Otherwise 12:34:56 becomes
    // 12:34:00.
    if (!::localtime_r(&t, &local))
        return static_cast<std::int64_t>(t);
    local.tm_sec = 0;
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&local));
}

} // namespace

DroppedFiles readDroppedFiles(const std::vector<std::string>& paths) {
    DroppedFiles out;
    bool haveDirectory = false;
    std::uint32_t nextDirectory = kFirstDirectoryIndex;
    std::uint32_t nextFile = kFirstFileIndex;
    for (std::string path : paths) {
        // "/home/u/docs/" must lose its last slash, or the name after it would be empty and the
        // directory skipped. The size test keeps "/" itself from becoming empty.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        // "/home/u/docs" splits into "/home/u" and "docs". For "/docs" the slash is at 0, and one
        // character is kept so that the directory is "/" and not empty.
        const auto slash = path.rfind('/');
        const std::string directory =
            slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!directory.empty()) {
            if (!haveDirectory) {
                out.directory = directory;
                haveDirectory = true;
            } else if (directory != out.directory) {
                // Sorted out before the file's status is read, so a path listed here may not
                // exist.
                out.elsewhere.push_back(path);
                continue;
            }
        }
        if (name.empty() || name == "." || name == "..")
            continue;
        struct stat st {};
        // stat follows symbolic links: a link to a directory is entered as a directory, and a
        // broken link is skipped.
        if (::stat(path.c_str(), &st) != 0)
            continue;
        FileDetails e;
        e.name = name;
        e.is_directory = S_ISDIR(st.st_mode);
        e.size = e.is_directory ? 0 : static_cast<std::int64_t>(st.st_size);
        e.modified = toTheMinute(st.st_mtime);
        // Each kind has its own counter, which moves only for entries that are kept: a file, a
        // directory and a file get 1000000, 1 and 1000001.
        e.index = e.is_directory ? nextDirectory++ : nextFile++;
        out.entries.push_back(std::move(e));
    }
    return out;
}

bool dropMenuAlways(const Configuration& store) {
    return settingInteger(readSystemSetting(store, keys::kAlwaysMenu)) != 0;
}

QMenu* makeDropMenu(QWidget* parent, std::function<void(int)> command) {
    auto* menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Each action keeps its own copy of command, so the caller's function object need not outlive
    // this call. With the menu as context, the connections end when it is deleted.
    auto add = [&](QMenu* into, const char* text, int id) {
        QAction* a = into->addAction(QString::fromLatin1(text));
        a->setData(id);
        QObject::connect(a, &QAction::triggered, menu, [command, id] { command(id); });
    };
    QMenu* execute = menu->addMenu(QStringLiteral("E&xecute"));
    add(execute, "&Copy", dropcmd::ExecuteCopy);
    add(execute, "&Synchronize", dropcmd::ExecuteSynchronize);
    QMenu* schedule = menu->addMenu(QStringLiteral("Schedu&le"));
    add(schedule, "&Copy", dropcmd::ScheduleCopy);
    add(schedule, "&Synchronize", dropcmd::ScheduleSynchronize);
    return menu;
}

} // namespace tarn::ui
