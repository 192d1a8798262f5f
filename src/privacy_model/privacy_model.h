// privacy_model/privacy_model.h: the privacy model test command. It sends a fixed sample
// sentence with an e-mail address through the classification entry, under the privacy
// settings the front end shows (saved or not), and passes only when the address is found.
#pragma once

namespace tessmark::commands {
class Dispatcher;
}

namespace tessmark::privacy_model {

inline constexpr const char* kSampleText = "Please send the signed form to jordan.lee@example.com before Friday.";

// privacy_management_test_model.
void register_privacy_model_test_command(commands::Dispatcher& dispatcher);

}  // namespace tessmark::privacy_model
