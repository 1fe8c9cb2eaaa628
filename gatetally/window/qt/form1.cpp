// The settlement window, Form1: its picture and button, log, progress bar
// and messages, driven by the core's run on a thread of its own.
#include "form1.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

namespace gatetally::window {

// A QLabel takes no keyboard focus by itself; StrongFocus lets both Tab and a click give it.
Picture::Picture(QWidget *parent) : QLabel(parent) {
    setFocusPolicy(Qt::StrongFocus);
}

void Picture::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // A held key sends one click, not a stream of them. The repeats are still accepted
            // below, so they don't go on to the parent widget.
            if (!event->isAutoRepeat())
                emit clicked();
            event->accept();
            return;
        default:
            QLabel::keyPressEvent(event);
    }
}

void Picture::paintEvent(QPaintEvent *event) {
    // The label paints first, otherwise the pixmap would cover the frame.
    QLabel::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter painter(this);
    QPen pen(palette().color(QPalette::Highlight), 2, Qt::DashLine);
    painter.setPen(pen);
    // The 2-pixel pen is centred on the outline. For 250 x 134 the outline runs from 2 to 247
    // across and 2 to 131 down, so the whole stroke stays inside the widget.
    painter.drawRect(rect().adjusted(2, 2, -3, -3));
}

void Picture::mouseReleaseEvent(QMouseEvent *event) {
    QLabel::mouseReleaseEvent(event);
    // A press that is dragged off the picture before the release starts nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

// Called on the run's thread, like the two methods below, so it touches no widget and only emits a
// signal.
void RunReports::log_line(const std::string &line) {
    emit logLine(QString::fromStdString(line));
}
void RunReports::progress_maximum(int maximum) {
    emit maximumChanged(maximum);
}
void RunReports::progress_position(int position) {
    emit positionChanged(position);
}

Form1::Form1(Settlement &settlement, MessagePresenter &presenter, QWidget *parent)
    : QWidget(parent), settlement_(settlement), presenter_(presenter) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("SETTLEMENT v2.3"));
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    setAutoFillBackground(true);
    resize(564, 232);

    panel1_ = new QLabel(QStringLiteral("SETTLEMENT VRN"), this);
    panel1_->setObjectName(QStringLiteral("Panel1"));
    panel1_->setAlignment(Qt::AlignCenter);
    QPalette blue = panel1_->palette();
    blue.setColor(QPalette::Window, Qt::blue);
    blue.setColor(QPalette::WindowText, Qt::white);
    panel1_->setPalette(blue);
    panel1_->setAutoFillBackground(true);
    QFont title = panel1_->font();
    title.setPixelSize(27);
    title.setBold(true);
    panel1_->setFont(title);

    image1_ = new Picture(this);
    image1_->setObjectName(QStringLiteral("Image1"));
    image1_->setGeometry(40, 64, 250, 134);
    image1_->setPixmap(QPixmap(QStringLiteral(":/gatetally/settle.png")));
    image1_->setScaledContents(true);
    image1_->setCursor(Qt::PointingHandCursor);
    image1_->setToolTip(QStringLiteral("Klik untuk settlement"));

    memo3_ = new QPlainTextEdit(this);
    memo3_->setObjectName(QStringLiteral("Memo3"));
    memo3_->setGeometry(305, 61, 255, 137);
    memo3_->setReadOnly(true);
    memo3_->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo3_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    memo2_ = new QPlainTextEdit(this);
    memo2_->setObjectName(QStringLiteral("Memo2"));
    memo2_->setReadOnly(true);
    memo2_->hide();

    progressBar1_ = new QProgressBar(this);
    progressBar1_->setObjectName(QStringLiteral("ProgressBar1"));
    progressBar1_->setRange(0, 100);
    progressBar1_->setValue(0);
    progressBar1_->setTextVisible(false);

    // At the designed size the button lies below the client area: the
    // picture is the visible way to start a run.
    bitBtn1_ = new QPushButton(QIcon(QStringLiteral(":/gatetally/glyph.png")),
                               QStringLiteral("BitBtn1"), this);
    bitBtn1_->setObjectName(QStringLiteral("BitBtn1"));
    bitBtn1_->setGeometry(8, 296, 128, 30);
    // Out of sight, so out of the Tab order: the keyboard starts a run from
    // the picture, which has the focus first.
    bitBtn1_->setFocusPolicy(Qt::NoFocus);
    image1_->setFocus();

    connect(image1_, &Picture::clicked, this, &Form1::BitBtn1Click);
    connect(bitBtn1_, &QPushButton::clicked, this, &Form1::BitBtn1Click);
    // Queued connections run these slots in the window's thread, the only one that may use
    // widgets. They also keep the order of emission, so endRun comes after the run's last log line
    // and progress step.
    connect(&reports_, &RunReports::logLine, this, &Form1::appendLog, Qt::QueuedConnection);
    connect(&reports_, &RunReports::maximumChanged, this, &Form1::setProgressMaximum,
            Qt::QueuedConnection);
    connect(&reports_, &RunReports::positionChanged, this, &Form1::setProgressPosition,
            Qt::QueuedConnection);
    connect(&reports_, &RunReports::ended, this, &Form1::endRun, Qt::QueuedConnection);
}

// Destroying a joinable std::thread would end the program, and the worker still uses reports_ and
// settlement_. Joining in the body waits while the members are alive.
Form1::~Form1() {
    if (worker_.joinable())
        worker_.join();
}

void Form1::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    panel1_->setGeometry(0, 0, width(), 50);
    // The bar sticks to the bottom edge: at the designed height of 232 it starts at 208.
    progressBar1_->setGeometry(0, height() - 24, width(), 24);
}

void Form1::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Centred on the first show only, so a later show leaves the window where the operator moved
    // it. As a child of another widget it is not moved.
    if (centred_ || !isWindow())
        return;
    centred_ = true;
    if (const QScreen *on = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(on->availableGeometry().center());
        move(frame.topLeft());
    }
}

// Without a run the window closes at once. During one, the first request asks, and after a Yes
// further requests are ignored without asking again, because endRun closes the window.
void Form1::closeEvent(QCloseEvent *event) {
    if (!running_ || close_after_run_) {
        if (running_)
            event->ignore();  // already closing once the run has ended
        else
            QWidget::closeEvent(event);
        return;
    }
    const bool wait = ask_to_wait_for_run(presenter_);
    // The modal question runs its own event loop, in which endRun can be delivered and clear
    // running_. With no run left to trigger the close later, it has to happen here.
    if (wait && !running_) {  // it ended while the question was open
        QWidget::closeEvent(event);
        return;
    }
    close_after_run_ = wait;
    event->ignore();
}

void Form1::BitBtn1Click() {
    // Disabled widgets don't stop a direct call of this slot, so the flag is checked too.
    if (running_)
        return;
    running_ = true;
    setStartsEnabled(false);
    progressBar1_->setValue(0);

    // Resolved before the thread starts, so that the memo and the run use the same files.
    const RunPaths paths = paths_from_here(paths_);
    if (!paths.conninfo)
        loadServerLines(paths.server_file);

    // The thread gets its own copy of paths, as the local one is gone when this method returns.
    // The assignment needs worker_ not to be joinable, which endRun ensures by joining before it
    // clears running_. Emitting ended is the thread's last step.
    worker_ = std::thread([this, paths] {
        const RunOutcome outcome = run_settlement(settlement_, paths, reports_);
        emit reports_.ended(outcome.ok, QString::fromStdString(outcome.message));
    });
}

void Form1::appendLog(const QString &line) {
    memo3_->appendPlainText(line);
}

void Form1::setProgressMaximum(int maximum) {
    // A range of 0 to 0 would turn the bar into a busy indicator.
    progressBar1_->setRange(0, maximum > 0 ? maximum : 1);
}

void Form1::setProgressPosition(int position) {
    progressBar1_->setValue(position);
}

void Form1::endRun(bool ok, const QString &message) {
    // The thread has nothing left to do after emitting ended, so this wait is short.
    if (worker_.joinable())
        worker_.join();
    memo2_->clear();
    const bool closing = close_after_run_;
    // The box's event loop still delivers clicks and close requests. running_ therefore stays true
    // and the starts stay disabled until the operator has closed the box.
    show_run_end(presenter_, {ok, message.toStdString()}, closing);
    running_ = false;
    close_after_run_ = false;
    setStartsEnabled(true);
    // Disabling the picture took its focus away, and a disabled widget can't get it back, so this
    // follows setStartsEnabled(true).
    image1_->setFocus();
    emit runEnded();
    // Needs running_ already false: closeEvent would otherwise ignore the request and the window
    // would stay open.
    if (closing)
        close();
}

void Form1::setStartsEnabled(bool enabled) {
    image1_->setEnabled(enabled);
    bitBtn1_->setEnabled(enabled);
}

// The server file's lines stay in the hidden memo while the run goes on; the
// run reads the file itself. The password line is not kept.
void Form1::loadServerLines(const std::filesystem::path &path) {
    QStringList lines;
    for (const std::string &line : server_lines_shown(path))
        lines << QString::fromLocal8Bit(line);
    // Replaces the whole text; with no lines, as for an unreadable file, the memo becomes empty.
    memo2_->setPlainText(lines.join(QLatin1Char('\n')));
}

}  // namespace gatetally::window
