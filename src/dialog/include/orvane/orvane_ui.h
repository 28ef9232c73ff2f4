#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTextCursor>

#include <spdlog/logger.h>

#include "orvane/converters.h"
#include "orvane/job_registry.h"
#include "orvane/layout.h"
#include "orvane/layout_lookup.h"
#include "orvane/layout_description.h"
#include "orvane/secret_store.h"
#include "orvane/status_board.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRect;
class QWidget;

namespace orvane::remember {
class RememberedValues;
}

namespace orvane::ui {

class StatusLine;
class Worker;

// One input widget bound to a named, typed parameter.
struct InputBinding {
    QPointer<QWidget> value;
    Converter type;
    std::function<ReadValue()> value_fn;  // call on the interface thread only
    std::string param;
};

// The modal file dialogs behind the Browse buttons. An empty answer means
// the user cancelled.
struct FileDialogs {
    std::function<QString(QWidget* parent, const QString& caption, const QString& filter)> open_file;
    std::function<QStringList(QWidget* parent, const QString& caption, const QString& filter)>
        open_files;
    std::function<QString(QWidget* parent, const QString& caption)> choose_folder;

    // Qt's static file dialogs with default options (native where there is one).
    static FileDialogs native();
};

// Where a layout with `remember: true` keeps the entered values.
struct RememberStorage {
    // The settings file for the texts and check states; empty: the user's
    // settings file.
    QString settings_file;
    // Makes the keyring for hidden values; empty: the operating system's.
    std::function<std::unique_ptr<remember::SecretStore>()> secrets;
};

// The parameter dialog, built from the layout file of a resource directory.
// The constructor reads and checks the layout into a LayoutDescription and builds
// every row from it; it throws OrvaneUIException for the first fault, and
// then nothing is shown. It then sizes the dialog for its screen
// (fit_to_screen). Only use it from the interface thread.
class OrvaneUI : public QDialog {
    Q_OBJECT
public:
    using RowBuilder = void (OrvaneUI::*)(const Row& row);

    explicit OrvaneUI(const std::filesystem::path& resource_dir = bundle_dir(),
                      FileDialogs file_dialogs = FileDialogs::native(),
                      RememberStorage remember_storage = {});
    // Stops running jobs as stop_jobs does; a worker still running after that
    // is left to run on its own (it holds nothing of the dialog).
    ~OrvaneUI() override;

    // Asks every running job to stop and waits, at most `timeout` in all, for
    // their workers. True when no worker is still running.
    bool stop_jobs(std::chrono::milliseconds timeout);

    // The number of workers whose thread has not been reaped yet.
    std::size_t live_workers() const { return jobs_.size(); }

    LayoutValue config_obj;
    std::string function_string;
    std::vector<InputBinding> fn_inputs;
    std::map<std::string, RowBuilder> row_fns;
    int row_num = 0;
    QGridLayout* main_layout = nullptr;
    std::shared_ptr<spdlog::logger> logger;

    QPlainTextEdit* log_text_box = nullptr;  // a LogPane
    // Under the newest log pane: the line the running job reports about
    // itself; empty while there is none, its height kept all the same.
    StatusLine* status_label = nullptr;
    JobFunction main_fn;
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QPushButton* quit_btn = nullptr;
    Worker* thread = nullptr;  // the most recently started worker, while it runs

    // The pane keeps this many of the newest lines.
    static constexpr int LOG_MAX_LINES = 100000;
    // The width of the dialog at first open, where the screen allows it.
    static constexpr int FIRST_WIDTH = 750;

signals:
    // The job's module file has been loaded (`loaded`) or has failed to load.
    void job_load_finished(bool loaded);

public slots:
    // Appends one formatted line to the current pane: red and bold when it
    // contains ERROR, orange and bold when it contains WARNING (the message
    // shown exactly as written), plain otherwise. The text is in the pane at
    // once; the pane lays out, drops its oldest lines beyond LOG_MAX_LINES and
    // scrolls to the cursor once the event loop turns.
    void write_to_log(const QString& log_msg);
    // Reads every input widget and runs the job on a new Worker with the
    // values and a stop request of its own; the buttons go to Running.
    void start_fn();
    // Asks the latest job to stop and disables Stop; Start comes back when
    // that job's worker has finished.
    void stop_thread();

public:
    // Sizes the dialog for its first open within `available`, a screen's
    // available geometry: FIRST_WIDTH wide, and as tall as its rows and the
    // lines each log pane asks for need, less where the screen is smaller,
    // down to the panes' smallest height. Room for the window frame is kept.
    void fit_to_screen(const QRect& available);

    // "Forget saved values...", beside Start; nullptr unless the layout
    // remembers values and has a button row. It asks before it forgets.
    QPushButton* forget_btn = nullptr;

    // Presses Start from the event loop once the remembered values, the
    // keyring's included, are in place: for starting at login. Nothing
    // happens when Start is not enabled by then.
    void start_when_restored();

    // Loads the job's module file now, unless it is loaded or there is none to
    // load: the dialog does this by itself on the event loop's turn after its
    // first paint. On success Start is enabled; a module that cannot be
    // loaded, or lacks the function, gives an ERROR line naming the file and
    // the loader's message, and Start stays disabled. Emits job_load_finished
    // either way.
    void load_job();
    // Whether the job function is there to be started.
    bool job_ready() const { return static_cast<bool>(main_fn); }

    // The values remembered for this layout; nullptr unless the layout sets
    // `remember: true`. Restored when the dialog is built, saved at Start.
    remember::RememberedValues* remembered() const { return remembered_; }

    // The input whose value its converter rejected at the latest Start: it
    // has the keyboard focus and a red frame until its text changes or the
    // next Start. nullptr when there is none.
    QWidget* rejected_input() const { return rejected_input_; }

protected:
    bool event(QEvent* event) override;

private:
    struct Job {
        std::unique_ptr<Worker> worker;
        std::stop_source stop;
    };

    void load_config_file();
    void create_ui();
    void set_title();
    void set_icon();
    void create_rows();
    void add_row_to_ui(const Row& row);

    void add_image_row(const Row& row);
    void add_input_field_row(const Row& row);
    void add_file_select(const Row& row);
    void add_multiple_file_select(const Row& row);
    void add_folder_select(const Row& row);
    void add_check_box(const Row& row);
    void add_text_row(const Row& row);
    void add_log_box(const Row& row);
    void add_start_quit_btns(const Row& row);
    void set_up_remembering(RememberStorage storage);
    void show_status(const QString& text);
    // Asks, naming what goes, whether to forget the saved values; forgets on OK.
    void confirm_forget();

    QLineEdit* add_field_widgets(const FieldRow& field);
    // The line edit's text as the field's value.
    void add_text_binding(const QPointer<QLineEdit>& edit, const FieldRow& field);
    // A picker row: label, line edit and a "Browse..." button whose click
    // sets the line edit's text to what `browse` returns.
    void add_browse_row(const FieldRow& field, std::function<QString()> browse);
    void add_binding(QWidget* widget, Converter type, std::function<ReadValue()> value_fn,
                     std::string param, const std::string& label);
    void thread_finished(Worker* worker);
    // Runs `fn` once the job's module is loaded or has failed to, at once when
    // there is nothing left to load.
    void when_job_loaded(std::function<void()> fn);
    void end_log_batch();
    void mark_rejected_input(int index);
    void clear_rejected_input();

    std::filesystem::path resource_dir_;
    LayoutDescription description_;
    FileDialogs file_dialogs_;
    std::vector<Job> jobs_;
    std::vector<QString> input_labels_;  // the label of each binding of fn_inputs
    QTextCursor log_batch_;  // open edit on the pane for this event-loop turn
    QPointer<QWidget> rejected_input_;
    QString rejected_input_style_;  // its own style sheet, given back when it is cleared
    QMetaObject::Connection rejected_input_watch_;
    int buttons_row_ = -1;  // grid row of the latest Start, Stop and Quit
    // The job whose module file is loaded after the first paint; empty once
    // it is loaded, or when its module was registered in this process.
    std::optional<FunctionPath> job_to_load_;
    bool load_posted_ = false;
    std::vector<std::function<void()>> after_job_load_;
    remember::RememberedValues* remembered_ = nullptr;
    status::Subscription status_sub_;
};

}  // namespace orvane::ui
