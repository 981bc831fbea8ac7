#pragma once

// Editable boxes with a history (the path box above a list, Quick connect's
// host): earlier entries are offered in a popup while the user types, never
// filled in after the typed text, so Enter always takes what was typed.

#include <QComboBox>
#include <QCompleter>

namespace tarn::ui {

inline void offerHistoryWithoutFillingIn(QComboBox& box) {
    if (QCompleter* completer = box.completer()) {
        completer->setCompletionMode(QCompleter::PopupCompletion);
        completer->setCaseSensitivity(Qt::CaseSensitive);
    }
}

} // namespace tarn::ui
