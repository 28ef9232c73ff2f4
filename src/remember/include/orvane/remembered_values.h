#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <spdlog/logger.h>

#include "orvane/secret_store.h"

class QWidget;

namespace orvane::remember {

// Whether the widget holds a secret: a line edit that does not show its text.
// Its value goes to the keyring, never to a file, and is masked in logs.
bool is_hidden(const QWidget* widget);

// The values a user entered into a layout's input rows, kept from one run of
// the dialog to the next. Texts of line edits and states of check boxes go
// to a settings file, in a group of their own for each layout file (by its
// absolute path). A hidden row (a line edit that does not show its text, the
// access token) goes to the secret store, the keyring, and never to a file:
// when the keyring cannot be used, one WARNING names the row by its label,
// says why in plain words and what to do, the store's own words follow at
// DEBUG, and nothing else changes.
// Only use it from the interface thread.
class RememberedValues : public QObject {
    Q_OBJECT
public:
    struct Row {
        QString param;
        // A QLineEdit or a QCheckBox; other widgets are left alone.
        QPointer<QWidget> widget;
        // What the user reads beside the row; empty: the parameter name.
        QString label;
    };

    // Takes the rows' current values as the layout's defaults (for forget()).
    // `settings_file` empty: the user's settings file
    // ($XDG_CONFIG_HOME/orvane/orvane-accelerator.ini on Linux). Lines go to
    // `logger`.
    RememberedValues(const QString& layout_file, std::vector<Row> rows,
                     std::shared_ptr<spdlog::logger> logger,
                     std::unique_ptr<SecretStore> secrets = make_keychain_store(),
                     const QString& settings_file = {}, QObject* parent = nullptr);
    ~RememberedValues() override;

    // Puts the saved values into the rows: texts and check states at once,
    // hidden values once the keyring answers, unless the user has typed into
    // that row meanwhile. Emits restored() when all have arrived.
    void restore();
    bool restoring() const { return pending_reads_ > 0 || restore_queued_; }
    // Calls `fn` once the restore has ended: later, or at once if none runs.
    void when_restored(std::function<void()> fn);

    // Saves the rows' values; call it when Start is pressed. A hidden row
    // whose value is still being restored and was not edited is left as saved.
    void save();

    // Removes everything saved for this layout, from the settings file and
    // from the keyring, and puts the defaults back into the rows. Emits
    // forgotten() when the keyring has answered.
    void forget();

    // The labels of the values that forget() removes from the keyring: the
    // hidden rows, and values saved from a row that was hidden then (by
    // parameter name when no row has it now).
    QStringList keyring_labels() const;

    // Where the texts are kept, and this layout's group in it.
    QString settings_file() const { return settings_file_; }
    QString settings_group() const;

signals:
    void restored();
    void forgotten();

private:
    struct Entry {
        QString param;
        QString label;
        QPointer<QWidget> widget;
        bool hidden = false;
        QVariant default_value;
        // While a hidden value is being restored: the row's text when the
        // read began, to tell whether the user has typed since.
        std::optional<QString> text_at_read;
    };

    QString secret_key(const QString& param) const;
    // Parameters whose values went to the keyring, as the settings file lists them.
    QStringList saved_hidden_params() const;
    // Every parameter whose keyring entry forget() removes.
    QStringList keyring_params() const;
    QString label_of(const QString& param) const;
    void warn_not_remembered(const QString& label, const SecretResult& result);
    void finish_read();

    QString layout_file_;
    std::vector<Entry> entries_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<SecretStore> secrets_;
    QString settings_file_;
    int pending_reads_ = 0;
    bool restore_queued_ = false;
    int pending_removals_ = 0;
    bool warned_ = false;
};

}  // namespace orvane::remember
