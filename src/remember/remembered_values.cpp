/*
 * Moves values between input rows, a settings file and a SecretStore. The constructor fixes the
 * entries with their hidden state and defaults; restore(), save() and forget() then handle plain
 * rows at once through QSettings and hidden rows through requests answered later. The answers work
 * on entries_ and the pending counters, which decide when restored() and forgotten() are emitted.
 * A set text_at_read marks a hidden row whose saved value is still awaited, so that restore() does
 * not overwrite typing and save() does not replace the stored secret with the default.
 */
#include "orvane/remembered_values.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMetaObject>
#include <QSettings>
#include <QUrl>

namespace orvane::remember {
namespace {

const QString TEXT = QStringLiteral("text/");
const QString CHECKED = QStringLiteral("checked/");
// Names only, never values: the hidden rows whose values went to the keyring.
const QString HIDDEN = QStringLiteral("hidden");

// Settings keys treat "/" and "\" as separators; a path or name is one key.
QString key_part(const QString& text) {
    // "/home/a.yaml" becomes "%2Fhome%2Fa.yaml", which no longer splits into nested groups.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// The inverse of key_part, for names read back from the settings file.
QString from_key_part(const QString& part) {
    return QUrl::fromPercentEncoding(part.toLatin1());
}

// The QSettings object is made only to ask Qt for the path it would use.
QString user_settings_file() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("orvane"),
                     QStringLiteral("orvane-accelerator"))
        .fileName();
}

// The reason and the remedy of a keyring failure, in a user's words.
struct Advice {
    const char* reason;
    const char* remedy;
};

Advice advice_for(SecretResult::Failure failure) {
    switch (failure) {
    case SecretResult::Failure::no_service:
        return {"no keyring service is running",
                "start a Secret Service keyring such as GNOME Keyring"};
    case SecretResult::Failure::locked:
        return {"the keyring is locked", "unlock your Secret Service keyring (such as GNOME Keyring)"};
    case SecretResult::Failure::other:
        break;
    }
    return {"the keyring refused the request",
            "start or unlock a Secret Service keyring such as GNOME Keyring"};
}

// A null or other widget gives an invalid QVariant.
QVariant value_of(QWidget* widget) {
    if (const auto* edit = qobject_cast<QLineEdit*>(widget)) {
        return edit->text();
    }
    if (const auto* box = qobject_cast<QCheckBox*>(widget)) {
        return box->isChecked();
    }
    return {};
}

}  // namespace

// Every echo mode but Normal counts, so NoEcho and PasswordEchoOnEdit are hidden too. A null
// widget is not hidden.
bool is_hidden(const QWidget* widget) {
    const auto* edit = qobject_cast<const QLineEdit*>(widget);
    return edit != nullptr && edit->echoMode() != QLineEdit::Normal;
}

// The path is made absolute and cleaned because it names both the settings group and the keyring
// entries: a relative and an absolute spelling of one file must find the same values. Whether a
// row is hidden is decided here once; a later change of echo mode is not noticed.
RememberedValues::RememberedValues(const QString& layout_file, std::vector<Row> rows,
                                   std::shared_ptr<spdlog::logger> logger,
                                   std::unique_ptr<SecretStore> secrets,
                                   const QString& settings_file, QObject* parent)
    : QObject(parent),
      layout_file_(QDir::cleanPath(QFileInfo(layout_file).absoluteFilePath())),
      logger_(std::move(logger)),
      secrets_(std::move(secrets)),
      settings_file_(settings_file.isEmpty() ? user_settings_file() : settings_file) {
    for (auto& row : rows) {
        Entry entry;
        entry.param = row.param;
        entry.label = row.label.isEmpty() ? row.param : row.label;
        entry.widget = row.widget;
        entry.hidden = is_hidden(row.widget);
        entry.default_value = value_of(row.widget);
        entries_.push_back(std::move(entry));
    }
}

RememberedValues::~RememberedValues() = default;

QString RememberedValues::settings_group() const {
    return QStringLiteral("layouts/") + key_part(layout_file_);
}

QString RememberedValues::secret_key(const QString& param) const {
    // The parameter is not encoded here, as a keyring key has no separators to protect. Changing
    // this format would orphan the entries already stored.
    return layout_file_ + QLatin1Char('#') + param;
}

void RememberedValues::restore() {
    QSettings settings(settings_file_, QSettings::IniFormat);
    settings.beginGroup(settings_group());
    for (auto& entry : entries_) {
        if (entry.widget.isNull() || entry.hidden) {
            continue;
        }
        const QString name = key_part(entry.param);
        // A row without a saved value keeps what it shows. The separate prefixes keep a saved text
        // from being read as a check state.
        if (auto* edit = qobject_cast<QLineEdit*>(entry.widget); edit && settings.contains(TEXT + name)) {
            edit->setText(settings.value(TEXT + name).toString());
        } else if (auto* box = qobject_cast<QCheckBox*>(entry.widget);
                   box && settings.contains(CHECKED + name)) {
            box->setChecked(settings.value(CHECKED + name).toBool());
        }
    }
    settings.endGroup();

    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        auto* edit = qobject_cast<QLineEdit*>(entry.widget);
        if (!entry.hidden || edit == nullptr) {
            continue;
        }
        // Taken before the request, as the answer compares against it. The read is counted first
        // as well, so that restoring() is true from here on.
        entry.text_at_read = edit->text();
        ++pending_reads_;
        // The callback holds an index into entries_, which must therefore not be reordered or
        // shrunk after construction. It also holds a bare this, relying on the owned store to drop
        // its answers once destroyed, as the keychain store does.
        secrets_->read(secret_key(entry.param), [this, i](const SecretResult& result) {
            Entry& done = entries_[i];
            auto* field = qobject_cast<QLineEdit*>(done.widget);
            // If the row held "" at the read and now holds "abc", the user has typed and the saved
            // value is dropped. After forget() the snapshot is gone, so a late answer changes
            // nothing. An entry that is not found is no failure and gets no warning.
            if (result.status == SecretResult::Status::ok && field != nullptr &&
                done.text_at_read && field->text() == *done.text_at_read) {
                field->setText(result.value);
            } else if (result.status == SecretResult::Status::failed) {
                warn_not_remembered(done.label, result);
            }
            // Cleared before finish_read(), whose signal may lead to a save() that must no longer
            // skip this row.
            done.text_at_read.reset();
            finish_read();
        });
    }
    // With no hidden row to read, the signal is still sent later, so callers may connect after
    // restore() returns. The flag keeps restoring() true until then.
    if (pending_reads_ == 0) {
        restore_queued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before the signal, so that a when_restored() called from a handler runs
                // at once instead of waiting for another restore.
                restore_queued_ = false;
                emit restored();
            },
            Qt::QueuedConnection);
    }
}

void RememberedValues::finish_read() {
    if (--pending_reads_ == 0) {
        emit restored();
    }
}

void RememberedValues::when_restored(std::function<void()> fn) {
    if (!restoring()) {
        fn();
        return;
    }
    // The handle is shared because the lambda needs it but connect() returns it only afterwards.
    // Disconnecting before fn() makes the call happen once, even if fn() starts another restore.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(this, &RememberedValues::restored, this, [fn = std::move(fn), connection] {
        QObject::disconnect(*connection);
        fn();
    });
}

void RememberedValues::save() {
    QSettings settings(settings_file_, QSettings::IniFormat);
    settings.beginGroup(settings_group());
    for (auto& entry : entries_) {
        if (entry.widget.isNull()) {
            continue;
        }
        const QString name = key_part(entry.param);
        if (!entry.hidden) {
            if (auto* edit = qobject_cast<QLineEdit*>(entry.widget)) {
                settings.setValue(TEXT + name, edit->text());
            } else if (auto* box = qobject_cast<QCheckBox*>(entry.widget)) {
                settings.setValue(CHECKED + name, box->isChecked());
            }
            continue;
        }
        // A clear-text copy saved while the row was not hidden must go.
        settings.remove(TEXT + name);
        // Written even when the value is empty or left as saved: forget() finds the keyring entry
        // by this name after the row has become visible or left the layout.
        settings.setValue(HIDDEN + QLatin1Char('/') + name, true);
        // The cast cannot give null: only a line edit is ever marked hidden, and a deleted widget
        // was skipped above.
        const QString text = qobject_cast<QLineEdit*>(entry.widget)->text();
        if (entry.text_at_read && *entry.text_at_read == text) {
            continue;  // the saved value has not arrived yet and was not replaced
        }
        const QString param = entry.param;
        // An emptied row deletes its secret, so that the old one does not return at the next
        // restore. The answer is ignored, as there may have been no entry.
        if (text.isEmpty()) {
            secrets_->remove(secret_key(param), [](const SecretResult&) {});
        } else {
            secrets_->write(secret_key(param), text, [this, label = entry.label](const SecretResult& result) {
                if (result.status == SecretResult::Status::failed) {
                    warn_not_remembered(label, result);
                }
            });
        }
    }
    settings.endGroup();
    // setValue() only changes memory; sync() writes the file, so that status() can report a failed
    // write.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        logger_->warn("The entered values cannot be saved to " + settings_file_.toStdString());
    }
}

QStringList RememberedValues::saved_hidden_params() const {
    QSettings settings(settings_file_, QSettings::IniFormat);
    settings.beginGroup(settings_group());
    settings.beginGroup(HIDDEN);
    QStringList params;
    for (const QString& name : settings.childKeys()) {
        params.append(from_key_part(name));
    }
    return params;
}

// Rows come first, then saved names not among them: hidden row "token" with saved "token" and
// "pin" gives token, pin. Without the duplicate check forget() would request a removal twice.
QStringList RememberedValues::keyring_params() const {
    QStringList params;
    for (const auto& entry : entries_) {
        if (entry.hidden && !params.contains(entry.param)) {
            params.append(entry.param);
        }
    }
    for (const QString& param : saved_hidden_params()) {
        if (!params.contains(param)) {
            params.append(param);
        }
    }
    return params;
}

QString RememberedValues::label_of(const QString& param) const {
    for (const auto& entry : entries_) {
        if (entry.param == param) {
            return entry.label;
        }
    }
    return param;
}

QStringList RememberedValues::keyring_labels() const {
    QStringList labels;
    for (const QString& param : keyring_params()) {
        labels.append(label_of(param));
    }
    return labels;
}

void RememberedValues::forget() {
    // Must come before the group is removed, which also deletes the list of hidden names that this
    // reads.
    const QStringList hidden = keyring_params();
    QSettings settings(settings_file_, QSettings::IniFormat);
    settings.remove(settings_group());
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        logger_->warn("The saved values cannot be removed from " + settings_file_.toStdString());
    }

    for (auto& entry : entries_) {
        // A hidden value still on its way from the keyring must not come back.
        entry.text_at_read.reset();
        if (auto* edit = qobject_cast<QLineEdit*>(entry.widget)) {
            edit->setText(entry.default_value.toString());
        } else if (auto* box = qobject_cast<QCheckBox*>(entry.widget)) {
            box->setChecked(entry.default_value.toBool());
        }
    }

    logger_->info("Saved values forgotten for " + layout_file_.toStdString());
    // Added as a whole before the requests, and to what is still pending, so that overlapping
    // calls emit forgotten() only after the last answer.
    pending_removals_ += static_cast<int>(hidden.size());
    for (const QString& param : hidden) {
        secrets_->remove(secret_key(param), [this, label = label_of(param)](const SecretResult& result) {
            // An entry that was not found counts as removed. Each failed removal is logged,
            // regardless of warned_, because a secret may remain in the keyring.
            if (result.status == SecretResult::Status::failed) {
                logger_->warn("The saved value of \"" + label.toStdString() +
                              "\" cannot be removed from the keyring: " + advice_for(result.failure).reason);
                logger_->debug("The keyring answered: " + result.error.toStdString());
            }
            if (--pending_removals_ == 0) {
                emit forgotten();
            }
        });
    }
    // No answer will come to emit the signal; it is queued so that it follows the return of
    // forget(), as it does with removals.
    if (hidden.isEmpty()) {
        QMetaObject::invokeMethod(this, &RememberedValues::forgotten, Qt::QueuedConnection);
    }
}

void RememberedValues::warn_not_remembered(const QString& label, const SecretResult& result) {
    // One warning for the object's lifetime, shared by restore() and save(): a keyring that is
    // down would otherwise repeat it for each hidden row and each Start.
    if (warned_) {
        return;
    }
    warned_ = true;
    const Advice advice = advice_for(result.failure);
    logger_->warn("The value of \"" + label.toStdString() + "\" is not remembered: " + advice.reason +
                  ". To remember it, " + advice.remedy + "; or type the value at each Start.");
    logger_->debug("The keyring answered: " + result.error.toStdString());
}

}  // namespace orvane::remember
