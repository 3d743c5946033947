// What a console action hands back to the page: a question to ask (the
// page asks it and repeats the action with the answer) or a message to show.
#pragma once
#include <optional>
#include <string>

struct DialogReply {
  std::string ask;                     // a Yes/No question; the action has not been carried out yet
  std::string message;                 // an information box
  bool offer_delete_settings = false;  // the removal question carries its check box
};

// The user's answer to the question of a previous reply: none yet, Yes or No.
using Answer = std::optional<bool>;
