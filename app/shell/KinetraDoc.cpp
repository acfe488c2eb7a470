/*
 * Holds the document's title and emits TitleChanged only when a different title is set; a new
 * document takes the default title.
 */
#include "shell/KinetraDoc.h"

#include "kinetra/dictionary/ConfigurationFile.h"

CKinetraDoc::CKinetraDoc(QObject* parent) : QObject(parent) {}

void CKinetraDoc::OnNewDocument() {
    SetTitle(QString::fromLatin1(kDefaultDocumentTitle));
}

void CKinetraDoc::SetTitle(const QString& title) {
    if (title == title_) {
        return;
    }
    title_ = title;
    emit TitleChanged(title_);
}
