#include "ui/Icons.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <map>

// The bundled resources live in a static library: they are registered by
// hand before first use.
static void initBundledResources() {
    Q_INIT_RESOURCE(tarn);
}

namespace tarn::ui {
namespace {

constexpr int kSizes[] = {16, 22, 32};

template <class Draw> QIcon painted(Draw draw) {
    QIcon icon;
    for (int size : kSizes) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / 16.0, size / 16.0);
        draw(p);
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon themed(const char* name, const QIcon& fallback) {
    return QIcon::fromTheme(QString::fromLatin1(name), fallback);
}

void drawFolder(QPainter& p) {
    p.setPen(QPen(QColor(0x9a, 0x73, 0x10), 0.8));
    p.setBrush(QColor(0xf2, 0xc1, 0x4e));
    QPainterPath path;
    path.moveTo(1.5, 3.5);
    path.lineTo(6, 3.5);
    path.lineTo(7.5, 5);
    path.lineTo(14.5, 5);
    path.lineTo(14.5, 13.5);
    path.lineTo(1.5, 13.5);
    path.closeSubpath();
    p.drawPath(path);
}

// A page with a coloured band and a letter naming the group.
QIcon pageIcon(QColor band, QString letter) {
    return painted([band, letter](QPainter& p) {
        p.setPen(QPen(QColor(0x60, 0x60, 0x60), 0.8));
        p.setBrush(Qt::white);
        QPainterPath page;
        page.moveTo(3, 1.5);
        page.lineTo(10, 1.5);
        page.lineTo(13, 4.5);
        page.lineTo(13, 14.5);
        page.lineTo(3, 14.5);
        page.closeSubpath();
        p.drawPath(page);
        if (!letter.isEmpty()) {
            p.setPen(Qt::NoPen);
            p.setBrush(band);
            p.drawRect(QRectF(3.5, 8, 9, 5.5));
            p.setPen(Qt::white);
            QFont f;
            f.setPixelSize(5);
            f.setBold(true);
            p.setFont(f);
            p.drawText(QRectF(3.5, 8, 9, 5.5), Qt::AlignCenter, letter);
        }
    });
}

// A rounded tile with a short label: the stand-in for toolbar pictures.
QIcon tileIcon(QColor colour, QString label) {
    return painted([colour, label](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRoundedRect(QRectF(1, 1, 14, 14), 3, 3);
        p.setPen(Qt::white);
        QFont f;
        f.setPixelSize(label.size() > 1 ? 7 : 10);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRectF(1, 1, 14, 14), Qt::AlignCenter, label);
    });
}

} // namespace

QIcon actionIcon(ActionIcon which) {
    switch (which) {
    case ActionIcon::QuickConnect:
        return themed("network-connect", tileIcon(QColor(0x2e, 0x7d, 0x32), "Q"));
    case ActionIcon::NewProfile:
        return themed("document-new", tileIcon(QColor(0x15, 0x65, 0xc0), "N"));
    case ActionIcon::OpenProfile:
        return themed("document-open", tileIcon(QColor(0x15, 0x65, 0xc0), "O"));
    case ActionIcon::OrganizeProfiles:
        return themed("document-properties", tileIcon(QColor(0x15, 0x65, 0xc0), "P"));
    case ActionIcon::SystemConfiguration:
        return themed("preferences-system", tileIcon(QColor(0x54, 0x6e, 0x7a), "S"));
    case ActionIcon::About:
        return themed("help-about", tileIcon(QColor(0x54, 0x6e, 0x7a), "?"));
    case ActionIcon::Cancel:
        return themed("process-stop", tileIcon(QColor(0xc6, 0x28, 0x28), "X"));
    case ActionIcon::Copy:
        return themed("edit-copy", tileIcon(QColor(0x00, 0x83, 0x8f), "C"));
    case ActionIcon::Binary:
        return tileIcon(QColor(0x5e, 0x35, 0xb1), "01");
    case ActionIcon::Ascii:
        return tileIcon(QColor(0x5e, 0x35, 0xb1), "Aa");
    case ActionIcon::Auto:
        return tileIcon(QColor(0x5e, 0x35, 0xb1), "A");
    case ActionIcon::Reconnect:
        return themed("network-connect", tileIcon(QColor(0x2e, 0x7d, 0x32), "R"));
    case ActionIcon::Disconnect:
        return themed("network-disconnect", tileIcon(QColor(0xef, 0x6c, 0x00), "D"));
    case ActionIcon::Refresh:
        return themed("view-refresh", tileIcon(QColor(0x00, 0x83, 0x8f), "F5"));
    }
    return {};
}

QIcon folderIcon() {
    static const QIcon icon = themed("folder", painted(drawFolder));
    return icon;
}

QIcon parentFolderIcon() {
    static const QIcon icon = themed("go-up", painted([](QPainter& p) {
                                         drawFolder(p);
                                         p.setPen(QPen(QColor(0x1b, 0x5e, 0x20), 1.6));
                                         p.drawLine(QPointF(8, 12), QPointF(8, 6.5));
                                         p.drawLine(QPointF(5.5, 9), QPointF(8, 6.5));
                                         p.drawLine(QPointF(10.5, 9), QPointF(8, 6.5));
                                     }));
    return icon;
}

QIcon fileIcon(IconGroup group) {
    static std::map<IconGroup, QIcon> cache;
    auto it = cache.find(group);
    if (it != cache.end())
        return it->second;
    struct Look {
        const char* theme;
        QColor band;
        const char* letter;
    };
    Look look{"text-x-generic", QColor(0x90, 0x90, 0x90), ""};
    switch (group) {
    case IconGroup::Generic:
        break;
    case IconGroup::Pdf:
        look = {"application-pdf", QColor(0xc6, 0x28, 0x28), "PDF"};
        break;
    case IconGroup::Setup:
    case IconGroup::Uninstall:
    case IconGroup::Program:
        look = {"application-x-executable", QColor(0x45, 0x5a, 0x64), "EXE"};
        break;
    case IconGroup::Text:
        look = {"text-x-generic", QColor(0x60, 0x7d, 0x8b), "TXT"};
        break;
    case IconGroup::Archive:
        look = {"package-x-generic", QColor(0x79, 0x55, 0x48), "ZIP"};
        break;
    case IconGroup::Sound:
        look = {"audio-x-generic", QColor(0x8e, 0x24, 0xaa), "SND"};
        break;
    case IconGroup::Html:
    case IconGroup::CompiledHelp:
        look = {"text-html", QColor(0xef, 0x6c, 0x00), "WEB"};
        break;
    case IconGroup::WordProcessor:
        look = {"x-office-document", QColor(0x15, 0x65, 0xc0), "DOC"};
        break;
    case IconGroup::Video:
        look = {"video-x-generic", QColor(0xad, 0x14, 0x57), "VID"};
        break;
    case IconGroup::Help:
        look = {"help-contents", QColor(0x00, 0x83, 0x8f), "HLP"};
        break;
    case IconGroup::Picture:
        look = {"image-x-generic", QColor(0x2e, 0x7d, 0x32), "IMG"};
        break;
    case IconGroup::Database:
    case IconGroup::AccessDatabase:
        look = {"x-office-database", QColor(0x6d, 0x4c, 0x41), "DB"};
        break;
    case IconGroup::Driver:
    case IconGroup::System:
    case IconGroup::Registry:
        look = {"application-x-sharedlib", QColor(0x37, 0x47, 0x4f), "SYS"};
        break;
    case IconGroup::Cursor:
    case IconGroup::Font:
        look = {"font-x-generic", QColor(0x54, 0x6e, 0x7a), "FNT"};
        break;
    case IconGroup::Backup:
        look = {"text-x-generic", QColor(0x75, 0x75, 0x75), "BAK"};
        break;
    case IconGroup::JavaSource:
    case IconGroup::JavaClass:
    case IconGroup::JavaBean:
        look = {"text-x-java", QColor(0xe6, 0x51, 0x00), "JAV"};
        break;
    case IconGroup::Spreadsheet:
        look = {"x-office-spreadsheet", QColor(0x2e, 0x7d, 0x32), "XLS"};
        break;
    }
    QIcon icon = themed(look.theme, pageIcon(look.band, QString::fromLatin1(look.letter)));
    cache.emplace(group, icon);
    return icon;
}

QIcon applicationIcon() {
    static const QIcon icon = [] {
        QIcon themedIcon = QIcon::fromTheme(QStringLiteral("tarn"));
        if (!themedIcon.isNull())
            return themedIcon;
        initBundledResources();
        QIcon bundled(QStringLiteral(":/tarn/tarn.svg"));
        if (!bundled.pixmap(32, 32).isNull())
            return bundled;
        // No SVG support installed: a drawn stand-in.
        return tileIcon(QColor(0x02, 0x77, 0xbd), "T");
    }();
    return icon;
}

} // namespace tarn::ui
