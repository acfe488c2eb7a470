// The document of the single-document frame. It carries no data of its own (all program data lives
// in the program-wide tables); its title is the path of the configuration file last saved or
// loaded, or "Default" while there is none.
//
// Threads: GUI thread only.
#pragma once

#include <QObject>
#include <QString>

class CKinetraDoc final : public QObject {
    Q_OBJECT

  public:
    explicit CKinetraDoc(QObject* parent = nullptr);

    // Starts a new document: the title becomes "Default".
    void OnNewDocument();

    const QString& Title() const { return title_; }
    void SetTitle(const QString& title);

  signals:
    void TitleChanged(const QString& title);

  private:
    QString title_;
};
