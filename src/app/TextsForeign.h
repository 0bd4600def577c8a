#pragma once

#include "AppRoot.h"
#include "i18n/S.h"

#include <QJSEngine>
#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

namespace corvane {

// S, the app root's text lookup, as the QML singleton "S": every visible
// text is S.<key> (or S.t("key")), and all of them change with the language.
struct TextsForeign {
    Q_GADGET
    QML_FOREIGN(corvane::S)
    QML_NAMED_ELEMENT(S)
    QML_SINGLETON

public:
    static S *create(QQmlEngine *, QJSEngine *)
    {
        S *texts = &AppRoot::instance().texts();
        QJSEngine::setObjectOwnership(texts, QJSEngine::CppOwnership);
        return texts;
    }
};

} // namespace corvane
