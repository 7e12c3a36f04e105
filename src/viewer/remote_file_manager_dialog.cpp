#include "viewer/remote_file_manager_dialog.h"
#include "viewer/drawn_icon.h"

#include "base/errors.h"
#include "platform/file_services.h"
#include "platform/paths.h"
#include "themes/ostrel_theme.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

// This screen's line icons: its own pen width on the shared drawing.
QIcon drawnIcon(const QColor &color, const std::function<void(QPainter &)> &draw)
{
    return ostrel::drawnIcon(color, 3.5, draw);
}

QIcon folderIcon()
{
    return drawnIcon(QColor::fromRgba(0xFFF2C46D), [](QPainter &p) {
        p.setBrush(QColor::fromRgba(0x55F2C46D));
        QPainterPath path;
        path.moveTo(6, 14);
        path.lineTo(18, 14);
        path.lineTo(22, 18);
        path.lineTo(42, 18);
        path.lineTo(42, 38);
        path.lineTo(6, 38);
        path.closeSubpath();
        p.drawPath(path);
    });
}

QIcon fileIcon()
{
    return drawnIcon(QColor::fromRgba(0xFF8CB8FF), [](QPainter &p) {
        QPainterPath path;
        path.moveTo(12, 6);
        path.lineTo(28, 6);
        path.lineTo(36, 14);
        path.lineTo(36, 42);
        path.lineTo(12, 42);
        path.closeSubpath();
        p.drawPath(path);
        p.drawPolyline(QPolygonF({QPointF(28, 6), QPointF(28, 14), QPointF(36, 14)}));
    });
}

QIcon exchangeIcon(const QColor &c)
{
    return drawnIcon(c, [](QPainter &p) {
        p.drawLine(8, 16, 38, 16);
        p.drawPolyline(QPolygonF({QPointF(30, 8), QPointF(38, 16), QPointF(30, 24)}));
        p.drawLine(40, 32, 10, 32);
        p.drawPolyline(QPolygonF({QPointF(18, 24), QPointF(10, 32), QPointF(18, 40)}));
    });
}

QIcon closeIcon(const QColor &c)
{
    return drawnIcon(c, [](QPainter &p) {
        p.drawLine(14, 14, 34, 34);
        p.drawLine(34, 14, 14, 34);
    });
}

// Folders first, then names compared without case.
void sortEntries(std::vector<FileManagerEntry> &entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](const FileManagerEntry &a, const FileManagerEntry &b) {
        if (a.isDirectory != b.isDirectory)
            return a.isDirectory;
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
}

QString lastComponent(const QString &path)
{
    QString normal = path;
    normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return normal.section(QLatin1Char('/'), -1);
}

} // namespace

QString formatFileSize(qint64 bytes)
{
    constexpr qint64 kib = 1024;
    constexpr qint64 mib = kib * 1024;
    constexpr qint64 gib = mib * 1024;
    if (bytes < kib)
        return QStringLiteral("%1 B").arg(bytes);
    // QString::number always writes a point, whatever the locale.
    if (bytes < mib)
        return QString::number(double(bytes) / double(kib), 'f', 1) + QStringLiteral(" KB");
    if (bytes < gib)
        return QString::number(double(bytes) / double(mib), 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(bytes) / double(gib), 'f', 1) + QStringLiteral(" GB");
}

std::optional<QString> folderNameFrom(const QString &typed)
{
    const QString name = typed.trimmed();
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return std::nullopt;
    return name;
}

std::optional<QString> parentFolderOf(const QString &path)
{
    if (path.isEmpty() || path == kDriveListMarker)
        return std::nullopt;
    auto isSeparator = [](QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); };
    QString trimmed = path;
    while (trimmed.size() > 1 && isSeparator(trimmed.back()))
        trimmed.chop(1);
    // Roots: "/", "\", "C:", "C:\".
    const bool driveRoot = trimmed.size() == 2 && trimmed[0].isLetter() && trimmed[1] == QLatin1Char(':');
    if (driveRoot || (trimmed.size() == 1 && isSeparator(trimmed[0])))
        return kDriveListMarker.toString();
    qsizetype cut = trimmed.size() - 1;
    while (cut >= 0 && !isSeparator(trimmed[cut]))
        --cut;
    if (cut < 0)
        return kDriveListMarker.toString(); // a bare name has no folder above it but the drives
    QString parent = trimmed.left(cut);
    if (parent.isEmpty())
        return trimmed.left(1); // "/home" → "/"
    if (parent.size() == 2 && parent[0].isLetter() && parent[1] == QLatin1Char(':'))
        return parent + trimmed[cut]; // "C:\Users" → "C:\"
    return parent;
}

FileManagerListing listLocalFolder(const QString &path)
{
    FileManagerListing listing{path, {}};
    if (path == kDriveListMarker) {
        for (const QString &root : driveRoots())
            listing.entries.push_back({root, root, true, 0});
        return listing;
    }
    const QDir dir(path);
    if (!QFileInfo(path).isDir() || !dir.isReadable())
        throw OstrelError(QStringLiteral("Cannot list folder %1").arg(path));
    // Listing the folder does not follow links; each child's status does.
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString childPath = it.next();
        const QFileInfo status(childPath);
        if (!status.exists())
            continue; // a dangling link or a child that vanished: its status cannot be read
        const QString name = lastComponent(childPath);
        if (name.isEmpty())
            continue;
        const bool directory = status.isDir();
        listing.entries.push_back({name, QDir::toNativeSeparators(childPath), directory,
                                   directory || !status.isFile() ? 0 : status.size()});
    }
    sortEntries(listing.entries);
    return listing;
}

// ---- Dialog -----------------------------------------------------------------------------------

RemoteFileManagerDialog::RemoteFileManagerDialog(RemoteFileManagerActions actions, QWidget *parent)
    : QDialog(parent), m_actions(std::move(actions))
{
    const OstrelThemeColors &theme = OstrelTheme::remote();
    setObjectName(QStringLiteral("fileManagerDialog"));
    setWindowTitle(QStringLiteral("Intercambiar archivos"));
    setModal(true);
    setStyleSheet(QStringLiteral("QListWidget { background: %1; color: %2; border: 1px solid #2A3B55; border-radius: 10px; }"
                                 "QListWidget::item { padding: 6px 4px; border-bottom: 1px solid #22324D; }"
                                 "QListWidget::item:selected { background: #1E3A4A; color: %3; }"
                                 "QPushButton#paneButton { padding: 5px 10px; background: #22324D; color: %2; }"
                                 "QPushButton#paneButton:disabled { color: #5C6B80; }"
                                 "#paneFrame { background: #132238; border-radius: 14px; }"
                                 "#paneTitle { color: %2; font-weight: bold; font-size: 15px; }"
                                 "#panePath, #paneMessage, #footerHint { color: %4; }"
                                 "#fileManagerToast { background: #2A3B55; color: %2; border-radius: 6px; padding: 8px 14px; }")
                      .arg(theme.surface.name(), theme.body.name(), theme.primary.name(), theme.bodySecondary.name()));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);

    auto *header = new QHBoxLayout;
    auto *icon = new QLabel(this);
    icon->setPixmap(exchangeIcon(theme.primary).pixmap(26, 26));
    auto *title = new QLabel(QStringLiteral("Intercambiar archivos"), this);
    title->setObjectName(QStringLiteral("dialogTitle"));
    m_closeIcon = new QPushButton(this);
    m_closeIcon->setObjectName(QStringLiteral("closeIcon"));
    m_closeIcon->setIcon(closeIcon(theme.body));
    m_closeIcon->setToolTip(QStringLiteral("Cerrar"));
    m_closeIcon->setFlat(true);
    m_closeIcon->setStyleSheet(QStringLiteral("QPushButton { background: transparent; padding: 4px; }"));
    connect(m_closeIcon, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(icon);
    header->addWidget(title, 1);
    header->addWidget(m_closeIcon);
    column->addLayout(header);

    auto *body = new QHBoxLayout;
    body->setSpacing(12);
    body->addWidget(_buildPane(QStringLiteral("Este equipo"), m_local, false), 1);
    body->addWidget(_buildTransferActions());
    body->addWidget(_buildPane(QStringLiteral("Equipo remoto"), m_remote, true), 1);
    column->addLayout(body, 1);

    auto *footer = new QHBoxLayout;
    auto *hint = new QLabel(QStringLiteral("Selecciona un archivo en un panel y una carpeta en el otro."), this);
    hint->setObjectName(QStringLiteral("footerHint"));
    m_closeButton = new QPushButton(QStringLiteral("Cerrar"), this);
    m_closeButton->setObjectName(QStringLiteral("closeButton"));
    connect(m_closeButton, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(hint, 1);
    footer->addWidget(m_closeButton);
    column->addLayout(footer);

    m_toast = new QLabel(this);
    m_toast->setObjectName(QStringLiteral("fileManagerToast"));
    m_toast->setWordWrap(true);
    m_toast->hide();
    m_toastTimer.setSingleShot(true);
    connect(&m_toastTimer, &QTimer::timeout, m_toast, &QWidget::hide);

    askFolderName = [this] { return _runFolderNameDialog(); };
    _fitToWindow();

    QString home = userProfileFolder();
    m_localPath = home.isEmpty() ? QDir::currentPath() : home;
    _refresh();
    loadLocal(m_localPath);
    loadRemote(QString());
}

RemoteFileManagerDialog::~RemoteFileManagerDialog()
{
    *m_alive = false;
}

void RemoteFileManagerDialog::_fitToWindow()
{
    const QWidget *window = parentWidget() ? parentWidget()->window() : nullptr;
    const QSize area = window ? window->size() : QSize(1120, 710);
    resize(std::clamp(area.width() - 40, 680, 1080), std::clamp(area.height() - 120, 420, 590));
}

QWidget *RemoteFileManagerDialog::_buildPane(const QString &titleText, Pane &pane, bool remote)
{
    auto *frame = new QWidget(this);
    frame->setObjectName(remote ? QStringLiteral("remotePane") : QStringLiteral("localPane"));
    frame->setAttribute(Qt::WA_StyledBackground);
    frame->setProperty("paneFrame", true);
    frame->setStyleSheet(QStringLiteral("#%1 { background: #132238; border-radius: 14px; }").arg(frame->objectName()));
    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);

    // The title above its buttons, so that two panes fit the dialog's narrowest width.
    auto *title = new QLabel(titleText, frame);
    title->setObjectName(QStringLiteral("paneTitle"));
    column->addWidget(title);
    auto *header = new QHBoxLayout;
    header->setSpacing(6);
    auto makeButton = [&](const QString &text) {
        auto *button = new QPushButton(text, frame);
        button->setObjectName(QStringLiteral("paneButton"));
        header->addWidget(button);
        return button;
    };
    pane.drives = makeButton(QStringLiteral("Discos"));
    pane.newFolder = makeButton(QStringLiteral("Nueva carpeta"));
    pane.up = makeButton(QStringLiteral("Carpeta superior"));
    header->addStretch(1);
    column->addLayout(header);

    pane.path = new QLabel(frame);
    pane.path->setObjectName(QStringLiteral("panePath"));
    pane.path->setMinimumWidth(10);
    column->addWidget(pane.path);

    pane.content = new QStackedWidget(frame);
    auto *loading = new QProgressBar(frame);
    loading->setRange(0, 0);
    loading->setTextVisible(false);
    loading->setFixedSize(120, 4);
    auto *loadingPage = new QWidget(frame);
    auto *loadingLayout = new QVBoxLayout(loadingPage);
    loadingLayout->addWidget(loading, 0, Qt::AlignCenter);
    pane.message = new QLabel(frame);
    pane.message->setObjectName(QStringLiteral("paneMessage"));
    pane.message->setAlignment(Qt::AlignCenter);
    pane.message->setWordWrap(true);
    pane.list = new QListWidget(frame);
    pane.list->setIconSize(QSize(26, 26));
    pane.list->setTextElideMode(Qt::ElideRight);
    pane.list->setUniformItemSizes(true);
    pane.content->addWidget(loadingPage);  // 0
    pane.content->addWidget(pane.message); // 1
    pane.content->addWidget(pane.list);    // 2
    column->addWidget(pane.content, 1);

    if (remote) {
        connect(pane.drives, &QPushButton::clicked, this, [this] { loadRemote(kDriveListMarker.toString()); });
        connect(pane.newFolder, &QPushButton::clicked, this, [this] { newRemoteDirectory(); });
        connect(pane.up, &QPushButton::clicked, this, [this] { goUpRemote(); });
        // Queued: opening a folder rebuilds the list, which must not happen inside the list's
        // own click handling (the clicked item would be deleted under it).
        connect(pane.list, &QListWidget::itemClicked, this,
                [this](QListWidgetItem *item) {
                    const int row = m_remote.list->row(item);
                    QMetaObject::invokeMethod(this, [this, row] { activateRemote(row); }, Qt::QueuedConnection);
                });
    } else {
        connect(pane.drives, &QPushButton::clicked, this, [this] { loadLocal(kDriveListMarker.toString()); });
        connect(pane.newFolder, &QPushButton::clicked, this, [this] { newLocalDirectory(); });
        connect(pane.up, &QPushButton::clicked, this, [this] { goUpLocal(); });
        connect(pane.list, &QListWidget::itemClicked, this,
                [this](QListWidgetItem *item) {
                    const int row = m_local.list->row(item);
                    QMetaObject::invokeMethod(this, [this, row] { activateLocal(row); }, Qt::QueuedConnection);
                });
    }
    return frame;
}

QWidget *RemoteFileManagerDialog::_buildTransferActions()
{
    const OstrelThemeColors &theme = OstrelTheme::remote();
    auto *box = new QWidget(this);
    box->setFixedWidth(210);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addStretch(1);
    // The arrows of the texts are the buttons' icons.
    m_sendButton = new QPushButton(QStringLiteral("Enviar →"), box);
    m_sendButton->setObjectName(QStringLiteral("sendButton"));
    m_bringButton = new QPushButton(QStringLiteral("← Traer"), box);
    m_bringButton->setObjectName(QStringLiteral("bringButton"));
    for (QPushButton *button : {m_sendButton, m_bringButton})
        button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; font-weight: bold; }"
                                             "QPushButton:disabled { background: #2A3B55; color: #5C6B80; }")
                                  .arg(theme.primary.name(), theme.onPrimary.name()));
    connect(m_sendButton, &QPushButton::clicked, this, [this] { sendToRemote(); });
    connect(m_bringButton, &QPushButton::clicked, this, [this] { bringFromRemote(); });
    column->addWidget(m_sendButton);
    column->addWidget(m_bringButton);

    m_progressBox = new QWidget(box);
    auto *progress = new QVBoxLayout(m_progressBox);
    progress->setContentsMargins(0, 8, 0, 0);
    m_progressBar = new QProgressBar(m_progressBox);
    m_progressBar->setRange(0, 1000);
    m_progressBar->setTextVisible(false);
    m_progressBar->setFixedHeight(6);
    m_progressText = new QLabel(m_progressBox);
    m_progressText->setObjectName(QStringLiteral("progressText"));
    m_progressText->setAlignment(Qt::AlignCenter);
    m_cancelButton = new QPushButton(QStringLiteral("Cancelar transferencia"), m_progressBox);
    m_cancelButton->setObjectName(QStringLiteral("cancelTransferButton"));
    m_cancelButton->setStyleSheet(QStringLiteral("QPushButton { background: #3A2030; color: #FF7A8A; padding: 6px 4px; }"));
    connect(m_cancelButton, &QPushButton::clicked, this, [this] {
        if (m_actions.cancelDownload)
            m_actions.cancelDownload();
    });
    progress->addWidget(m_progressBar);
    progress->addWidget(m_progressText);
    progress->addWidget(m_cancelButton);
    column->addWidget(m_progressBox);
    column->addStretch(1);
    return box;
}

void RemoteFileManagerDialog::_refreshPane(Pane &pane, const QString &path, bool loading,
                                           const std::optional<QString> &error,
                                           const std::vector<FileManagerEntry> &entries, int generation,
                                           const std::optional<FileManagerEntry> &selected)
{
    const QString shown = path.isEmpty() ? QString::fromUtf8("Cargando…") : path;
    pane.path->setToolTip(shown);
    pane.path->setText(pane.path->fontMetrics().elidedText(shown, Qt::ElideMiddle, std::max(pane.path->width(), 200)));
    for (QPushButton *button : {pane.drives, pane.newFolder, pane.up})
        button->setEnabled(!m_busy && !loading);
    if (loading) {
        pane.content->setCurrentIndex(0);
        return;
    }
    if (error) {
        pane.message->setText(QStringLiteral("No se pudo leer la carpeta.\n%1").arg(*error));
        pane.content->setCurrentIndex(1);
        return;
    }
    if (entries.empty()) {
        pane.message->setText(QString::fromUtf8("Carpeta vacía"));
        pane.content->setCurrentIndex(1);
        return;
    }
    if (pane.shownGeneration != generation) {
        pane.shownGeneration = generation;
        pane.list->clear();
        static const QIcon folder = folderIcon();
        static const QIcon file = fileIcon();
        for (const FileManagerEntry &entry : entries) {
            auto *item = new QListWidgetItem(entry.isDirectory ? folder : file,
                                             entry.name + QLatin1Char('\n') +
                                                 (entry.isDirectory ? QStringLiteral("Carpeta") : formatFileSize(entry.length)));
            item->setToolTip(entry.path);
            pane.list->addItem(item);
        }
    }
    int selectedRow = -1;
    for (size_t i = 0; selected && i < entries.size(); ++i)
        if (entries[i].path == selected->path)
            selectedRow = int(i);
    pane.list->setCurrentRow(selectedRow);
    pane.list->setEnabled(!m_busy);
    pane.content->setCurrentIndex(2);
}

void RemoteFileManagerDialog::_refresh()
{
    _refreshPane(m_local, m_localPath, m_localLoading, m_localError, m_localEntries, m_localGeneration,
                 m_selectedLocal);
    static const std::vector<FileManagerEntry> none;
    _refreshPane(m_remote, m_remoteListing ? m_remoteListing->path : QString(), m_remoteLoading, m_remoteError,
                 m_remoteListing ? m_remoteListing->entries : none, m_remoteGeneration, m_selectedRemote);
    m_closeIcon->setEnabled(!m_busy);
    m_closeButton->setEnabled(!m_busy);
    m_sendButton->setEnabled(!m_busy && m_selectedLocal && !m_selectedLocal->isDirectory);
    m_bringButton->setEnabled(!m_busy && m_selectedRemote.has_value());
    m_progressBox->setVisible(m_busy);
    _refreshProgress();
}

void RemoteFileManagerDialog::_refreshProgress()
{
    m_progressBar->setValue(int(std::lround(std::clamp(m_downloadProgress, 0.0, 1.0) * 1000)));
    m_progressText->setText(QStringLiteral("Trayendo %1%").arg(std::lround(m_downloadProgress * 100)));
}

void RemoteFileManagerDialog::_showError(const QString &text)
{
    m_lastMessage = text;
    m_toast->setText(text);
    m_toast->setFixedWidth(std::min(width() - 40, 560));
    m_toast->adjustSize();
    m_toast->move((width() - m_toast->width()) / 2, height() - m_toast->height() - 64);
    m_toast->raise();
    m_toast->show();
    m_toastTimer.start(4000);
}

// ---- Listings ---------------------------------------------------------------------------------

void RemoteFileManagerDialog::loadLocal(const QString &path)
{
    m_localLoading = true;
    m_localError.reset();
    m_selectedLocal.reset();
    _refresh();
    try {
        FileManagerListing listing = listLocalFolder(path);
        m_localPath = listing.path;
        m_localEntries = std::move(listing.entries);
        ++m_localGeneration;
    } catch (const std::exception &error) {
        m_localError = describeException(error);
    }
    m_localLoading = false;
    _refresh();
}

void RemoteFileManagerDialog::loadRemote(const QString &path)
{
    _loadRemote(path);
}

QCoro::Task<void> RemoteFileManagerDialog::_loadRemote(QString path)
{
    const std::shared_ptr<bool> alive = m_alive;
    m_remoteLoading = true;
    m_remoteError.reset();
    m_selectedRemote.reset();
    _refresh();
    std::optional<FileManagerListing> listing;
    std::optional<QString> failure;
    try {
        listing = co_await m_actions.requestDirectory(path);
    } catch (const std::exception &error) {
        failure = describeException(error);
    }
    if (*alive) {
        if (listing) {
            sortEntries(listing->entries);
            m_remoteListing = std::move(listing);
            ++m_remoteGeneration;
        } else {
            m_remoteError = failure;
        }
        m_remoteLoading = false;
        _refresh();
    }
}

void RemoteFileManagerDialog::goUpLocal()
{
    if (const std::optional<QString> parent = parentFolderOf(m_localPath))
        loadLocal(*parent);
}

void RemoteFileManagerDialog::goUpRemote()
{
    if (!m_remoteListing)
        return;
    if (const std::optional<QString> parent = parentFolderOf(m_remoteListing->path))
        loadRemote(*parent);
}

void RemoteFileManagerDialog::activateLocal(int row)
{
    if (m_busy || row < 0 || row >= int(m_localEntries.size()))
        return;
    const FileManagerEntry entry = m_localEntries[size_t(row)];
    if (entry.isDirectory) {
        loadLocal(entry.path);
        return;
    }
    m_selectedLocal = entry;
    _refresh();
}

void RemoteFileManagerDialog::activateRemote(int row)
{
    if (m_busy || !m_remoteListing || row < 0 || row >= int(m_remoteListing->entries.size()))
        return;
    const FileManagerEntry entry = m_remoteListing->entries[size_t(row)];
    if (entry.isDirectory) {
        loadRemote(entry.path);
        return;
    }
    m_selectedRemote = entry;
    _refresh();
}

// ---- New folders ------------------------------------------------------------------------------

std::optional<QString> RemoteFileManagerDialog::_runFolderNameDialog()
{
    QDialog ask(this);
    ask.setWindowTitle(QStringLiteral("Nueva carpeta"));
    auto *column = new QVBoxLayout(&ask);
    auto *title = new QLabel(QStringLiteral("Nueva carpeta"), &ask);
    title->setObjectName(QStringLiteral("dialogTitle"));
    auto *label = new QLabel(QStringLiteral("Nombre"), &ask);
    label->setObjectName(QStringLiteral("dialogContent"));
    auto *input = new QLineEdit(&ask);
    input->setObjectName(QStringLiteral("folderNameInput"));
    auto *buttons = new QDialogButtonBox(&ask);
    auto *cancel = buttons->addButton(QStringLiteral("Cancelar"), QDialogButtonBox::RejectRole);
    auto *create = buttons->addButton(QStringLiteral("Crear"), QDialogButtonBox::AcceptRole);
    create->setDefault(true);
    cancel->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::accepted, &ask, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &ask, &QDialog::reject);
    connect(input, &QLineEdit::returnPressed, &ask, &QDialog::accept);
    column->addWidget(title);
    column->addWidget(label);
    column->addWidget(input);
    column->addWidget(buttons);
    input->setFocus();
    if (ask.exec() != QDialog::Accepted)
        return std::nullopt;
    return folderNameFrom(input->text());
}

void RemoteFileManagerDialog::newLocalDirectory()
{
    if (m_busy || m_localLoading)
        return;
    const std::optional<QString> name = askFolderName();
    if (!name)
        return;
    const QString folder = joinPath(m_localPath, *name);
    const QFileInfo parent(m_localPath);
    QString error;
    if (QFileInfo::exists(folder))
        error = QStringLiteral("%1 already exists").arg(folder);
    else if (!parent.isDir())
        error = QStringLiteral("%1 is not a folder").arg(m_localPath);
    else if (!QDir(m_localPath).mkdir(*name))
        error = QStringLiteral("cannot create %1").arg(folder);
    if (!error.isEmpty()) {
        _showError(QStringLiteral("No se pudo crear la carpeta: %1").arg(error));
        return;
    }
    loadLocal(m_localPath);
}

void RemoteFileManagerDialog::newRemoteDirectory()
{
    if (m_busy || m_remoteLoading || !m_remoteListing || m_remoteListing->path.isEmpty() ||
        m_remoteListing->path == kDriveListMarker)
        return;
    const std::optional<QString> name = askFolderName();
    if (!name)
        return;
    _newRemoteDirectory(m_remoteListing->path, *name);
}

QCoro::Task<void> RemoteFileManagerDialog::_newRemoteDirectory(QString parent, QString name)
{
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<QString> failure;
    try {
        co_await m_actions.createDirectory(parent, name);
    } catch (const std::exception &error) {
        failure = describeException(error);
    }
    if (!*alive)
        co_return;
    if (failure)
        _showError(QStringLiteral("No se pudo crear la carpeta remota: %1").arg(*failure));
    else
        loadRemote(parent);
}

// ---- Transfers --------------------------------------------------------------------------------

void RemoteFileManagerDialog::sendToRemote()
{
    if (m_busy || !m_selectedLocal || m_selectedLocal->isDirectory || !m_remoteListing)
        return;
    _send(m_selectedLocal->path, m_remoteListing->path);
}

QCoro::Task<void> RemoteFileManagerDialog::_send(QString localFile, QString remoteFolder)
{
    const std::shared_ptr<bool> alive = m_alive;
    m_busy = true;
    _refresh();
    std::optional<QString> failure;
    try {
        co_await m_actions.sendFile(localFile, remoteFolder);
    } catch (const std::exception &error) {
        failure = describeException(error);
    }
    if (!*alive)
        co_return;
    if (!failure) {
        accept();
        co_return;
    }
    m_busy = false;
    _refresh();
    _showError(QStringLiteral("No se pudo enviar el archivo: %1").arg(*failure));
}

void RemoteFileManagerDialog::bringFromRemote()
{
    if (m_busy || !m_selectedRemote)
        return;
    _bring(m_selectedRemote->path, m_localPath);
}

QCoro::Task<void> RemoteFileManagerDialog::_bring(QString remoteFile, QString localFolder)
{
    const std::shared_ptr<bool> alive = m_alive;
    m_busy = true;
    m_downloadProgress = 0;
    _refresh();
    std::optional<QString> failure;
    // Named before the co_await: GCC 12 destroys a lambda made in its operand twice, and this
    // one holds a reference to `alive`.
    std::function<void(double)> progress = [this, alive](double fraction) {
        if (!*alive)
            return;
        m_downloadProgress = fraction;
        _refreshProgress();
    };
    try {
        co_await m_actions.downloadFile(remoteFile, localFolder, std::move(progress));
    } catch (const std::exception &error) {
        failure = describeException(error);
    }
    if (!*alive)
        co_return;
    if (!failure) {
        accept();
        co_return;
    }
    m_busy = false;
    _refresh();
    _showError(QStringLiteral("No se pudo traer el archivo: %1").arg(*failure));
}

} // namespace ostrel
