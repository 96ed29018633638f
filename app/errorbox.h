// The box that tells the user why a command stopped.
#pragma once

#include <QMessageBox>
#include <functional>

#include "tagerror.h"

namespace vellumar {

// Runs the prepared box. The default waits for the user; tests put their own in its place to look
// at the box without a user or a display.
using ErrorBoxRunner = std::function<void(QMessageBox& box)>;

// An empty runner brings back the default.
void SetErrorBoxRunner(ErrorBoxRunner runner);

// Shows the error's number and description under the program's title, modal over parent, and
// returns once the user has acknowledged it.
void ShowErrorBox(QWidget* parent, const TagError& error);

}  // namespace vellumar
