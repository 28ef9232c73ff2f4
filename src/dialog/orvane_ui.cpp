/*
 * Builds a dialog from a layout file and runs the configured job on worker threads. The
 * constructor reads the layout, lets a builder chosen by row type add each row, and then sets up
 * the remembered values and the status line, which rely on what the rows created. A job module
 * that is not registered yet is loaded after the first paint. Start reads the fields on the
 * dialog's thread and hands the readings to a Worker, whose signals are queued back to that
 * thread. jobs_ owns the workers, while thread points at the run the buttons refer to.
 */
#include "orvane/orvane_ui.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#ifdef _WIN32
#include <shobjidl.h>
#endif

#include "orvane/job_call.h"
#include "orvane/logging.h"
#include "orvane/qt_app.h"
#include "orvane/remembered_values.h"
#include "orvane/secrets.h"
#include "orvane/status_line.h"
#include "orvane/ui_logger.h"
#include "orvane/worker.h"

namespace orvane::ui {
namespace {

// One limit for all jobs together, since stop_jobs measures every wait against the same deadline.
constexpr auto DESTRUCTOR_STOP_WAIT = std::chrono::seconds(5);

QString to_qstring(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.wstring());
#else
    return QFile::decodeName(path.c_str());
#endif
}

}  // namespace

// The dialogs are held as callables, so a caller of the constructor can pass others. With these, a
// cancelled dialog gives an empty string or an empty list.
FileDialogs FileDialogs::native() {
    FileDialogs dialogs;
    dialogs.open_file = [](QWidget* parent, const QString& caption, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
    };
    dialogs.open_files = [](QWidget* parent, const QString& caption, const QString& filter) {
        return QFileDialog::getOpenFileNames(parent, caption, QString(), filter);
    };
    dialogs.choose_folder = [](QWidget* parent, const QString& caption) {
        return QFileDialog::getExistingDirectory(parent, caption, QString());
    };
    return dialogs;
}

OrvaneUI::OrvaneUI(const std::filesystem::path& resource_dir, FileDialogs file_dialogs,
                   RememberStorage remember_storage)
    : QDialog(nullptr), resource_dir_(resource_dir), file_dialogs_(std::move(file_dialogs)) {
    // The order matters: the rows need the description, remembering needs the logger and the
    // bindings and button row left by create_ui, and the size is fitted last, when the widgets
    // exist. load_job also uses the logger, but it is only queued from a paint event and so runs
    // after construction.
    load_config_file();
    create_ui();
    logger = orvane::log::get_logger("orvane_ui_framework");
    if (description_.remember) {
        set_up_remembering(std::move(remember_storage));
    }
    if (status_label != nullptr) {
        status::StatusCallbacks callbacks;
        // Publishers call from the job's thread; the label changes on this one.
        callbacks.text = [this](const std::string& text) {
            QMetaObject::invokeMethod(
                this, [this, line = QString::fromStdString(text)] { show_status(line); },
                Qt::QueuedConnection);
        };
        status_sub_ = status::status_board().subscribe(std::move(callbacks));
    }
    QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        fit_to_screen(screen->availableGeometry());
    }
}

OrvaneUI::~OrvaneUI() {
    // The subscription's callback captures this, so it is dropped before the wait for the jobs,
    // which can take seconds.
    status_sub_.reset();
    if (jobs_.empty() || stop_jobs(DESTRUCTOR_STOP_WAIT)) {
        return;
    }
    for (auto& job : jobs_) {
        if (job.worker->isRunning()) {
            // Destroying a running QThread aborts; the job holds nothing of the
            // dialog, so it may run on until the process ends.
            job.worker->disconnect(this);
            (void)job.worker.release();
        }
    }
}

void OrvaneUI::load_config_file() {
    // If read_layout throws, config_obj is left as an empty mapping.
    config_obj = LayoutValue::mapping({});
    description_ = read_layout(layout_file_in(resource_dir_), resource_dir_);
    config_obj = description_.config_obj;
}

void OrvaneUI::create_ui() {
    set_title();
    set_icon();
    function_string = description_.function_string;
    fn_inputs.clear();
    // Maps the row type as written in the layout to its builder. It has to be filled before
    // create_rows, which looks up each row here; a new row type needs an entry.
    row_fns = {
        {"logo", &OrvaneUI::add_image_row},
        {"input-field", &OrvaneUI::add_input_field_row},
        {"file-input", &OrvaneUI::add_file_select},
        {"multiple-file-input", &OrvaneUI::add_multiple_file_select},
        {"folder-input", &OrvaneUI::add_folder_select},
        {"check-box", &OrvaneUI::add_check_box},
        {"text", &OrvaneUI::add_text_row},
        {"log", &OrvaneUI::add_log_box},
        {"start-quit-buttons", &OrvaneUI::add_start_quit_btns},
    };
    create_rows();
}

void OrvaneUI::set_title() {
    setWindowTitle(QString::fromStdString(description_.title));
}

void OrvaneUI::set_icon() {
    const std::filesystem::path path =
        description_.icon.empty() ? default_icon_in(resource_dir_) : std::filesystem::path(description_.icon);
#ifdef _WIN32
    // The identity by which the taskbar groups the windows, and picks their icon.
    SetCurrentProcessExplicitAppUserModelID(L"orvane.accelerator.ui.1");
#endif
    // A missing or unreadable file gives a null icon: the window has none of its own.
    const QPixmap pixmap(to_qstring(absolute_normal(path)));
    setWindowIcon(pixmap.isNull() ? QIcon() : QIcon(pixmap));
}

void OrvaneUI::create_rows() {
    row_num = 0;
    main_layout = new QGridLayout(this);
    for (const auto& row : description_.rows) {
        add_row_to_ui(row);
    }
}

void OrvaneUI::add_row_to_ui(const Row& row) {
    const auto builder = row_fns.find(row.type);
    if (builder == row_fns.end()) {
        throw OrvaneUIException("Invalid row type specified: " + row.type);
    }
    (this->*(builder->second))(row);
    // Advanced only after the builder has run, so a builder places its widgets in the current
    // row_num.
    row_num += 1;
}

void OrvaneUI::add_start_quit_btns(const Row&) {
    JobRegistry& registry = JobRegistry::instance();
    try {
        const FunctionPath job = registry.check_path(function_string, jobs_dir_in(resource_dir_));
        // A module that is already registered is resolved at once, and the window never waits for
        // a load. In both cases a std::invalid_argument from the registry becomes an
        // OrvaneUIException, which ends the construction of the dialog.
        if (registry.has_module(job.module)) {
            main_fn = registry.resolve(job.module, job.function);
            job_to_load_.reset();
        } else {
            // Loading a module file can take longer than the window needs to
            // show; it waits for the first paint.
            job_to_load_ = job;
        }
    } catch (const std::invalid_argument& e) {
        throw OrvaneUIException("Cannot load function " + function_string + ": " + e.what());
    }

    start_btn = new QPushButton(QStringLiteral("Start"), this);
    connect(start_btn, &QPushButton::clicked, this, &OrvaneUI::start_fn);
    start_btn->resize(start_btn->sizeHint());

    stop_btn = new QPushButton(QStringLiteral("Stop"), this);
    connect(stop_btn, &QPushButton::clicked, this, &OrvaneUI::stop_thread);
    stop_btn->resize(stop_btn->sizeHint());

    quit_btn = new QPushButton(QStringLiteral("Quit"), this);
    connect(quit_btn, &QPushButton::clicked, QCoreApplication::instance(), &QCoreApplication::quit);
    quit_btn->resize(quit_btn->sizeHint());

    // Kept because row_num moves on; set_up_remembering later puts its button into column 1 of
    // this row.
    buttons_row_ = row_num;
    main_layout->addWidget(start_btn, row_num, 2);
    main_layout->addWidget(stop_btn, row_num, 3);
    main_layout->addWidget(quit_btn, row_num, 4);
    stop_btn->setEnabled(false);
    start_btn->setEnabled(job_ready());
}

bool OrvaneUI::event(QEvent* event) {
    // Several paints can arrive before the queued load runs; load_posted_ makes sure that only the
    // first one posts it.
    if (event->type() == QEvent::Paint && job_to_load_ && !load_posted_) {
        // Queued: the load runs on the next turn, after this paint is on screen.
        load_posted_ = true;
        QMetaObject::invokeMethod(this, &OrvaneUI::load_job, Qt::QueuedConnection);
    }
    return QDialog::event(event);
}

void OrvaneUI::load_job() {
    if (!job_to_load_) {
        return;
    }
    const FunctionPath job = *job_to_load_;
    // Cleared before loading, whatever the outcome, so a when_job_loaded call made from here on
    // runs its function at once instead of adding it to a list that nobody will work through
    // again.
    job_to_load_.reset();
    try {
        JobRegistry& registry = JobRegistry::instance();
        const std::filesystem::path jobs_dir = jobs_dir_in(resource_dir_);
        registry.load(job.module, jobs_dir);
        main_fn = registry.resolve(job.module, job.function);
        logger->debug("Loaded job module {}", JobRegistry::module_file(jobs_dir, job.module).string());
    } catch (const std::exception& e) {
        logger->error("Cannot load function {}: {}", function_string, e.what());
    }
    if (start_btn != nullptr) {
        start_btn->setEnabled(job_ready() && thread == nullptr);
    }
    emit job_load_finished(job_ready());
    // The list is emptied before the first call, so a function that changes after_job_load_ does
    // not disturb this loop.
    for (auto& fn : std::exchange(after_job_load_, {})) {
        fn();
    }
}

// Runs fn immediately when no load is pending, otherwise at the end of load_job. It is called
// after a failed load too.
void OrvaneUI::when_job_loaded(std::function<void()> fn) {
    if (job_to_load_) {
        after_job_load_.push_back(std::move(fn));
    } else {
        fn();
    }
}

void OrvaneUI::set_up_remembering(RememberStorage storage) {
    std::vector<remember::RememberedValues::Row> rows;
    rows.reserve(fn_inputs.size());
    for (std::size_t i = 0; i < fn_inputs.size(); ++i) {
        // input_labels_ runs parallel to fn_inputs: entry i is the label of input i. If a row
        // builder added a binding without a label, at() would throw here.
        rows.push_back({QString::fromStdString(fn_inputs[i].param), fn_inputs[i].value, input_labels_.at(i)});
    }
    remembered_ = new remember::RememberedValues(
        to_qstring(absolute_normal(layout_file_in(resource_dir_))), std::move(rows), logger,
        storage.secrets ? storage.secrets() : remember::make_keychain_store(), storage.settings_file,
        this);
    remembered_->restore();
    if (buttons_row_ >= 0) {
        // Right beside Start, where the values get saved.
        forget_btn = new QPushButton(tr("Forget saved values..."), this);
        forget_btn->setToolTip(tr("Remove the values remembered for this layout, the hidden ones from the keyring"));
        connect(forget_btn, &QPushButton::clicked, this, &OrvaneUI::confirm_forget);
        main_layout->addWidget(forget_btn, buttons_row_, 1, Qt::AlignRight);
    }
}

void OrvaneUI::confirm_forget() {
    if (remembered_ == nullptr) {
        return;
    }
    QStringList quoted;
    for (const QString& label : remembered_->keyring_labels()) {
        quoted.append(QLatin1Char('"') + label + QLatin1Char('"'));
    }
    QString what = tr("The values entered at the last Start are removed from %1")
                       .arg(QDir::toNativeSeparators(remembered_->settings_file()));
    if (quoted.size() == 1) {
        what += tr(", and the hidden value of %1 from the keyring").arg(quoted.front());
    } else if (!quoted.isEmpty()) {
        // With three labels, the last is taken off and the others are joined by commas: "A", "B"
        // and "C".
        const QString last = quoted.takeLast();
        // Both texts go into a single arg() call, which replaces the markers in one pass; with
        // chained calls, a "%2" inside a label would be taken for a marker.
        what += tr(", and the hidden values of %1 and %2 from the keyring").arg(quoted.join(QLatin1String(", ")), last);
    }
    what += tr(". The fields show the layout's defaults again.");

    // One plain text: labels are the layout's, never mark-up or links.
    QMessageBox question(QMessageBox::Question, tr("Forget saved values"),
                         tr("Forget the values saved for this layout?") + QStringLiteral("\n\n") + what,
                         QMessageBox::Ok | QMessageBox::Cancel, this);
    question.setTextFormat(Qt::PlainText);
    question.button(QMessageBox::Ok)->setText(tr("Forget"));
    // Pressing Enter straight away cancels, so nothing is removed without a deliberate choice.
    question.setDefaultButton(QMessageBox::Cancel);
    if (question.exec() == QMessageBox::Ok) {
        remembered_->forget();
    }
}

// Wants FIRST_WIDTH and the height the content needs, cut to the available area but never below
// the minimum size hint. With 700 pixels available, a frame of 30 and 900 wanted, the height is
// 670; a minimum of 720 would win over that, even though it exceeds the screen.
void OrvaneUI::fit_to_screen(const QRect& available) {
    // The window manager's frame is not known before the window is shown.
    const int frame_height =
        style()->pixelMetric(QStyle::PM_TitleBarHeight) + 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    const int width = std::max(std::min(FIRST_WIDTH, available.width()), minimumSizeHint().width());
    // A text row that wraps at this width needs more height.
    const int wanted = hasHeightForWidth() ? heightForWidth(width) : sizeHint().height();
    const int height = std::max(std::min(wanted, available.height() - frame_height), minimumSizeHint().height());
    resize(width, height);
}

void OrvaneUI::show_status(const QString& text) {
    if (status_label != nullptr) {
        status_label->set_status(text);
    }
}

// Presses Start without the user, in two stages: first the remembered values, then the job module.
// Pressed earlier, it would read fields that are not filled yet or find no function to run.
void OrvaneUI::start_when_restored() {
    const auto press = [this] {
        when_job_loaded([this] {
            // After a failed load the button is still disabled, and the press is dropped.
            if (start_btn != nullptr && start_btn->isEnabled()) {
                start_btn->click();
            }
        });
    };
    if (remembered_ != nullptr) {
        remembered_->when_restored(press);
    } else {
        // With nothing to restore, the press still waits for the event loop, so this method
        // returns before anything starts in either case.
        QTimer::singleShot(0, this, press);
    }
}

void OrvaneUI::start_fn() {
    if (!main_fn) {
        return;
    }
    clear_rejected_input();
    // Widgets may only be touched on the GUI thread, so all fields are read here and the worker
    // gets plain readings. They stay in the order of fn_inputs, because a rejected input is
    // reported back by its index.
    std::vector<JobInput> readings;
    readings.reserve(fn_inputs.size());
    for (const auto& binding : fn_inputs) {
        readings.push_back({binding.value_fn(), binding.type, binding.param});
        // Hidden texts are registered before the worker is started, so they are known by the time
        // the job can run or log anything.
        if (remember::is_hidden(binding.value)) {
            if (const auto* text = std::get_if<std::string>(&readings.back().value)) {
                secrets::add(*text);
            }
        }
    }
    if (remembered_ != nullptr) {
        remembered_->save();
    }
    // The line of an earlier job, and that job itself, no longer speak here.
    status::status_board().reset();

    std::stop_source stop;
    // Created with an empty function first, because the real one needs the worker's own pointer to
    // emit input_rejected.
    auto worker = std::make_unique<Worker>(std::function<void()>{});
    Worker* started = worker.get();
    // The run, on the worker thread: the values converted, then the job.
    auto fn_on_start = [readings = std::move(readings), main_fn = main_fn, logger = logger,
                        token = stop.get_token(), started] {
        call_job_with_inputs(readings, main_fn, token, *logger, [started](std::size_t index) {
            emit started->input_rejected(static_cast<int>(index));
        });
    };
    started->run_fn = std::move(fn_on_start);
    thread = started;
    connect(started, &Worker::input_rejected, this, [this, started](int index) {
        // A run that an earlier Start began no longer decides which field is marked.
        if (started == thread) {
            mark_rejected_input(index);
        }
    });
    // Both signals are emitted on the worker thread and queued to this one in order, so a
    // rejection arrives while thread still names its run. The QPointer turns null if the worker is
    // deleted before its finished signal is delivered.
    connect(started, &QThread::finished, this,
            [this, finished = QPointer<Worker>(started)] {
                if (finished) {
                    thread_finished(finished);
                }
            });
    // The copied stop source shares its state with the token given to the job, so a request made
    // through jobs_ reaches it. Signals are connected and the entry is stored before start(), so
    // even a job that ends at once is found by thread_finished.
    jobs_.push_back({std::move(worker), stop});
    started->start();

    if (start_btn != nullptr) {
        start_btn->setEnabled(false);
    }
    if (stop_btn != nullptr) {
        stop_btn->setEnabled(true);
    }
}

// Only asks the current run to stop; the job has to watch its token. Start stays disabled until
// thread_finished reports the real end, and Stop is disabled because the request needs to be made
// only once.
void OrvaneUI::stop_thread() {
    for (auto& job : jobs_) {
        if (job.worker.get() == thread) {
            job.stop.request_stop();
        }
    }
    if (stop_btn != nullptr) {
        stop_btn->setEnabled(false);
    }
}

void OrvaneUI::thread_finished(Worker* worker) {
    // An older run that ends late must not change the buttons of the current one; only its entry
    // in jobs_ is removed below.
    if (worker == thread) {
        thread = nullptr;
        if (start_btn != nullptr) {
            start_btn->setEnabled(job_ready());
        }
        if (stop_btn != nullptr) {
            stop_btn->setEnabled(false);
        }
    }
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->worker.get() == worker) {
            // finished() comes just before the thread really ends.
            it->worker->wait();
            jobs_.erase(it);
            // erase() has invalidated the iterator and destroyed the worker, so neither may be
            // used after this.
            break;
        }
    }
}

void OrvaneUI::mark_rejected_input(int index) {
    // Has to come before the style is saved: if the same field is rejected twice, its red border
    // would otherwise be stored as its own style and never go away.
    clear_rejected_input();
    if (index < 0 || static_cast<std::size_t>(index) >= fn_inputs.size()) {
        return;
    }
    QWidget* widget = fn_inputs[static_cast<std::size_t>(index)].value;
    if (widget == nullptr) {
        return;
    }
    rejected_input_ = widget;
    rejected_input_style_ = widget->styleSheet();
    widget->setStyleSheet(QStringLiteral("%1 { border: 2px solid red; padding: 1px; }")
                              .arg(QLatin1String(widget->metaObject()->className())));
    widget->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        // The first edit of the text removes the mark. For inputs that are not a QLineEdit, it
        // stays until the next Start or the next rejection.
        rejected_input_watch_ =
            connect(edit, &QLineEdit::textChanged, this, &OrvaneUI::clear_rejected_input);
    }
}

// Can be called with nothing marked: disconnecting an empty connection does nothing, and the style
// is restored only if a widget was stored.
void OrvaneUI::clear_rejected_input() {
    disconnect(rejected_input_watch_);
    if (rejected_input_ != nullptr) {
        rejected_input_->setStyleSheet(rejected_input_style_);
    }
    rejected_input_ = nullptr;
    rejected_input_style_.clear();
}

bool OrvaneUI::stop_jobs(std::chrono::milliseconds timeout) {
    // All requests go out before the first wait, so the jobs wind down side by side.
    for (auto& job : jobs_) {
        job.stop.request_stop();
    }
    // A fixed point in time shared by all waits: with 5 seconds and three jobs, the whole loop
    // takes about 5 seconds at most, not 15.
    const QDeadlineTimer deadline(timeout.count());
    bool all_finished = true;
    for (auto& job : jobs_) {
        // wait() stands on the left so that it is called for each job, even after an earlier one
        // has run out of time.
        all_finished = job.worker->wait(deadline) && all_finished;
    }
    return all_finished;
}

}  // namespace orvane::ui
