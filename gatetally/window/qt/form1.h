// The settlement tool's window: a title panel, a picture and a button that
// start a settlement run, the run log and a progress bar. A run works on a
// thread of its own and reports back through queued signals, so the window
// stays responsive; both ways of starting a run stay disabled until the run
// has ended, so runs never overlap.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include <string>
#include <thread>

#include "core/settlement.h"
#include "message_presenter.h"
#include "window_run.h"

class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace gatetally::window {

// A picture that reports a click with the left button, and Enter, Return or
// Space while it has the keyboard focus, which a frame inside its edge shows.
class Picture : public QLabel {
    Q_OBJECT

  public:
    explicit Picture(QWidget *parent = nullptr);

  signals:
    void clicked();

  protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};

// Carries what a run reports from the run's thread to the window.
class RunReports : public QObject, public RunObserver {
    Q_OBJECT

  public:
    void log_line(const std::string &line) override;
    void progress_maximum(int maximum) override;
    void progress_position(int position) override;

  signals:
    void logLine(const QString &line);
    void maximumChanged(int maximum);
    void positionChanged(int position);
    // Last report of a run: ok, or the failure's message.
    void ended(bool ok, const QString &message);
};

class Form1 : public QWidget {
    Q_OBJECT

  public:
    Form1(Settlement &settlement, MessagePresenter &presenter, QWidget *parent = nullptr);
    ~Form1() override;  // waits for a run that is still going

    bool running() const { return running_; }

    // Where runs read their settings and write their files (relative paths
    // from the current directory at the run's start) and how they connect.
    void setRunPaths(const RunPaths &paths) { paths_ = paths; }

  signals:
    // The run has ended: its closing message or its error box was closed.
    void runEnded();

  public slots:
    // Starts a run in the current directory; does nothing while one is going.
    void BitBtn1Click();

  protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;  // centres the window on its screen
    // During a run: asks whether to close once the run has ended; the run
    // itself is never cut off.
    void closeEvent(QCloseEvent *event) override;

  private slots:
    void appendLog(const QString &line);
    void setProgressMaximum(int maximum);
    void setProgressPosition(int position);
    void endRun(bool ok, const QString &message);

  private:
    void setStartsEnabled(bool enabled);
    void loadServerLines(const std::filesystem::path &path);

    Settlement &settlement_;
    MessagePresenter &presenter_;
    QLabel *panel1_;
    Picture *image1_;
    QPlainTextEdit *memo3_;
    QPlainTextEdit *memo2_;
    QProgressBar *progressBar1_;
    QPushButton *bitBtn1_;
    RunReports reports_;
    std::thread worker_;
    RunPaths paths_;
    bool running_ = false;
    bool close_after_run_ = false;
    bool centred_ = false;
};

}  // namespace gatetally::window
