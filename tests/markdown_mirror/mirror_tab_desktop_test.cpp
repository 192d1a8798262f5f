// The Data tab's folder mirror in the real application under Xvfb: a folder chosen in the
// system's folder dialog, the mirror enabled and saved, a pass run with its counts shown, and
// a page edited in the folder shown as a conflict that the resolve dialog lists and resolves.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "storage/schema.h"
#include "testing/seed_store.h"
#include "testing/app_page_test.h"

namespace tessmark {
namespace {

namespace fs = std::filesystem;

// Page-side JavaScript that the fixture hands to each page script in this file. openMirror clicks
// the settings button while the dialog is missing; `void` makes that branch count as not ready, so
// the wait goes on until the Data entry exists. It then answers the panel only once it is really
// laid out, since offsetParent is null for a hidden element. helpText remembers the popovers
// already in the document, because closed ones can stay there, and picks the visible one that is
// new. Its last click works the same button again, so the next help starts without this one open.
const char* kHelpers = R"(
  const openMirror = async () => {
    (await wait(() => document.querySelector('.dialog-settings [data-settings-nav="data"]') ||
      void document.querySelector('.topbar [data-topbar-action=settings]')?.click())).click();
    await wait(() => document.querySelector('.settings-subtabs .ant-segmented-item'));
    document.querySelectorAll('.settings-subtabs .ant-segmented-item')[0].click();
    return wait(() => { const p = document.querySelector('[data-mirror-panel]'); return p && p.offsetParent !== null && p; });
  };
  const enabled = (panel, at) => wait(() => { const b = panel.querySelector(at); return b && !b.disabled && b; });
  const openMore = async (panel) => {
    if (!panel.querySelector('[data-mirror-more]')) panel.querySelector('[data-mirror-more-toggle]').click();
    // Read once the opening motion has ended: until then the content is clipped.
    return wait(() => { const m = panel.querySelector('[data-mirror-more]'); return m && !m.closest('.ant-motion-collapse') && m; });
  };
  // Clicks a help button and answers the text of the popover that opens.
  const helpText = async (panel, name) => {
    const button = await wait(() => panel.querySelector(`[data-mirror-help="${name}"] button`));
    const before = new Set(document.querySelectorAll('.help-popover-content'));
    button.click();
    const shown = await wait(() => [...document.querySelectorAll('.help-popover-content')]
      .find((c) => !before.has(c) && c.offsetParent !== null));
    const text = shown.innerText;
    button.click();
    return {label: button.getAttribute('aria-label'), text};
  };
)";

// Changes the running application's database from a second connection, as another program would.
// Tokenizers are registered per SQLite connection, so this one needs its own registration before
// it runs SQL on the store. A failed ASSERT leaves only this helper, not the calling test, which
// then goes on with the store unchanged.
void store_exec(const std::string& home, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((home + "/.pix_hub/pix_hub.sqlite3").c_str(), &db), SQLITE_OK);
  ASSERT_TRUE(storage::register_short_text_tokenizer(db).has_value());
  // The application may hold the write lock at this moment. SQLite then retries for up to 10000 ms
  // instead of answering SQLITE_BUSY at once.
  sqlite3_busy_timeout(db, 10000);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

class MirrorTab : public AppPageTest {
 protected:
  // Both settings are made in the constructor, so they are in place before a test body calls
  // start() or page().
  MirrorTab() {
    helpers = kHelpers;
    folder_dialog_shows_location = true;
  }
};

// One continuous story in which each step needs the one before: the saved folder gives the first
// pass its target, that pass writes the page that is then edited, and the edit makes the conflict
// to resolve. The final step, cancelling an option, relies on the mirror being configured already.
TEST_F(MirrorTab, ChoosesAFolderRunsAPassAndResolvesAnEditedPage) {
  {
    // The inner block ends the seed store's life before start(), so the application opens a store
    // that this test no longer holds.
    testing::SeedStore seed(home.path());
    seed.paste("p1", 1714560000000, "first paste");
    seed.paste("p2", 1714563600000, "second paste");
  }
  // The temporary folder may be reached through a symbolic link. Resolving it first keeps the path
  // comparable with the text the panel shows. The name is appended afterwards because canonical()
  // fails for a path that does not exist, and "vault" is created only on the next line.
  const fs::path folder = fs::canonical(home.path()) / "vault";
  fs::create_directories(folder);
  start(R"({"language": "en_US"})");
  // This script returns right after the click and does not wait for a folder. The dialog belongs
  // to the system and not to the page, so it is answered from C++ by choose_folder, and a second
  // script picks up the result.
  page(R"(const panel = await openMirror();
    (await enabled(panel, '[data-mirror-choose]')).click();
    return true;)");
  choose_folder("Choose folder", folder.string());
  // The order matters: the directory text shows that the dialog's answer has arrived, and the
  // notice after saving shows that the pass will run with the new settings. If the status never
  // mentions "updated", the catch throws the panel's whole text, so the failure says what the user
  // would have seen.
  const Json chosen = page(R"(const panel = await openMirror();
    await wait(() => panel.querySelector('[data-mirror-directory]').innerText.length > 0);
    (await enabled(panel, '[data-mirror-option="includeHistory"]')).click();
    (await enabled(panel, '[data-mirror-enabled]')).click();
    (await enabled(panel, '[data-mirror-save]')).click();
    await wait(() => panel.querySelector('[data-mirror-notice]'));
    (await enabled(panel, '[data-mirror-sync]')).click();
    const status = await wait(() => { const s = panel.querySelector('[data-mirror-status]'); return s && /updated/.test(s.innerText) && s; })
      .catch(() => { throw new Error(panel.innerText); });
    const view = await ipc('get_markdown_mirror');
    return {directory: panel.querySelector('[data-mirror-directory]').innerText, status: status.innerText, view};)");
  EXPECT_EQ(chosen["directory"], folder.string()) << chosen;
  // Two pastes were seeded and the folder was empty, so both records are checked and both pages
  // are new: 2 checked, 2 updated, and zero for the rest.
  EXPECT_NE(chosen["status"].get<std::string>().find("2 checked, 2 updated, 0 files moved, 0 conflicts, 0 failures"),
            std::string::npos) << chosen;
  const Json view = chosen["view"];
  // Fatal, because the edit below builds its path from this value.
  ASSERT_TRUE(view["outputDirectory"].is_string()) << chosen;
  EXPECT_EQ(view["status"]["written"], 2) << chosen;
  EXPECT_TRUE(view["config"]["enabled"].get<bool>());

  // A page edited in the folder: the next pass leaves it and the panel offers to resolve it.
  const fs::path root = view["outputDirectory"].get<std::string>();
  // Keeps the last regular file the walk meets. Directory order is unspecified, so this may be the
  // page of p1 or of p2, and the steps below must work for either.
  fs::path edited;
  for (auto& e : fs::recursive_directory_iterator(root / "notes"))
    if (e.is_regular_file()) edited = e.path();
  ASSERT_FALSE(edited.empty());
  // Opening without append mode empties the page first, so nothing of the mirrored text remains.
  // The temporary stream is closed at the end of the statement, before the next pass can read the
  // file.
  std::ofstream(edited) << "edited by hand\n";
  // Both records change because it is not known which one the edited page belongs to. That page
  // now differs on both sides: by hand in the folder and by new text in the store.
  store_exec(home.path(), "UPDATE paste_items SET text_content='changed' WHERE id IN ('p1','p2')");
  // The resolve dialog's primary button is clicked with its choices as they open. Waiting for the
  // warning to leave the panel makes sure the resolution has finished before the file is read from
  // C++.
  const Json conflict = page(R"(const panel = await openMirror();
    (await enabled(panel, '[data-mirror-sync]')).click();
    const warning = await wait(() => panel.querySelector('[data-mirror-conflicts]'));
    (await enabled(panel, '[data-mirror-resolve]')).click();
    const files = await wait(() => document.querySelector('[data-mirror-resolve-files]'));
    const listed = files.innerText;
    document.querySelector('.mirror-resolve-dialog .ant-btn-primary').click();
    await wait(() => !panel.querySelector('[data-mirror-conflicts]'));
    return {warning: !!warning, listed};)");
  EXPECT_EQ(conflict["warning"], true) << conflict;
  // The dialog lists paths relative to the mirror's output directory, so the expected text starts
  // with "notes/" and not with the chosen folder.
  EXPECT_NE(conflict["listed"].get<std::string>().find(fs::relative(edited, root).string()), std::string::npos) << conflict;
  // Resolving replaced the hand edit with the record's current text, which is "changed" for either
  // page.
  std::ifstream in(edited);
  const std::string now((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(now.find("changed"), std::string::npos) << now;

  // Newly including redacted text asks first; cancelling stores nothing.
  const Json review = page(R"(const panel = await openMirror();
    await openMore(panel);
    (await enabled(panel, '[data-mirror-option="includeRedacted"]')).click();
    (await enabled(panel, '[data-mirror-save]')).click();
    const list = await wait(() => document.querySelector('[data-mirror-options-review]'));
    const text = list.innerText;
    [...document.querySelectorAll('.mirror-options-dialog .ant-btn')].find((b) => !b.classList.contains('ant-btn-primary')).click();
    await wait(() => !document.querySelector('[data-mirror-options-review]'));
    return {text, stored: (await ipc('get_markdown_mirror')).config.includeRedacted};)");
  EXPECT_NE(review["text"].get<std::string>().find("Private records are mirrored with their sensitive text masked"), std::string::npos) << review;
  // Read back through the application and not from the checkbox, which could still show the choice
  // that was not saved.
  EXPECT_EQ(review["stored"], false) << review;
}

// Each option's help opens on its button, the layout and file options sit under "More options",
// and a chosen tag or group the store no longer has shows as unavailable, not as a bare id.
TEST_F(MirrorTab, HelpPopoversMoreOptionsAndUnavailableChoices) {
  {
    testing::SeedStore seed(home.path());
    seed.paste("p1", 1714560000000, "first paste");
    // Gives the store one real tag for the selection. "gone-tag" and "gone-group", saved in the
    // configuration below, are never created here.
    seed.tag("work", "paste_item_tags", "paste_items", "item_pk", "p1");
  }
  const fs::path folder = fs::canonical(home.path()) / "vault";
  fs::create_directories(folder);
  start(R"({"language": "en_US"})");
  // Stored before the tab is first shown, so the panel's first read has them.
  const Json shown = page(R"(const view = await ipc('get_markdown_mirror');
    await ipc('save_markdown_mirror', {config: {...view.config, directory: )" + Json(folder.string()).dump() + R"(,
      tagIds: ['work', 'gone-tag'], groupIds: ['gone-group']}, revision: view.revision, storageRevision: view.storageRevision});
    const panel = await openMirror();
    // Until the choices arrive every id is unknown; then the offered tag shows by its name.
    const selected = await wait(() => {
      const items = [...panel.querySelectorAll('.ant-select-selection-item')].map((i) => (i.querySelector('.ant-select-selection-item-content') || i).innerText.trim());
      return items.includes('work') && items;
    }).catch(() => { throw new Error(panel.innerText); });
    const collapsed = !panel.querySelector('[data-mirror-more]') || panel.querySelector('[data-mirror-more]').offsetParent === null;
    const more = await openMore(panel);
    const help = {};
    for (const name of ['mirror', 'schedule', 'scope', 'layout', 'retention',
                        'includeRelated', 'keepRemoteImages', 'includeRedacted', 'allowExternalImages'])
      help[name] = await helpText(panel, name);
    const redacted = panel.querySelector('[data-mirror-option="includeRedacted"]');
    const optionStill = (redacted.matches('input') ? redacted : redacted.querySelector('input')).checked;
    const daily = {before: !!panel.querySelector('[data-mirror-daily-versions]')};
    panel.querySelector('[data-mirror-layout]').closest('.ant-select').querySelector('.ant-select-selector, .ant-select-content').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
    (await wait(() => [...document.querySelectorAll('.mirror-layout-popup .ant-select-item-option')].find((o) => o.innerText.includes('Combine by day')))).click();
    daily.after = (await wait(() => panel.querySelector('[data-mirror-daily-versions]'))).innerText;
    return {selected, collapsed, options: more.innerText, help, optionStill, daily, keys: rawKeys(more)};)");
  // The selected labels are searched as one JSON string. Looking for "work" with its quotes
  // demands a whole label, while the unavailable entries are matched as part of theirs.
  const auto selected = shown["selected"].dump();
  EXPECT_NE(selected.find("\"work\""), std::string::npos) << shown;
  EXPECT_NE(selected.find("Unavailable: gone-tag"), std::string::npos) << shown;
  EXPECT_NE(selected.find("Unavailable: gone-group"), std::string::npos) << shown;
  // Measured before openMore runs. The options may be missing from the document or present but
  // hidden, and both count as collapsed.
  EXPECT_EQ(shown["collapsed"], true) << shown;
  for (const char* label : {"File layout", "Use Obsidian links", "Link related records", "Keep remote images",
                            "Include redacted text", "Include external images", "Image size limit", "Keep old copies"})
    EXPECT_NE(shown["options"].get<std::string>().find(label), std::string::npos) << label << "\n" << shown;
  const Json& help = shown["help"];
  EXPECT_EQ(help["mirror"]["label"], "About the folder mirror") << help;
  EXPECT_NE(help["mirror"]["text"].get<std::string>().find("never overwritten"), std::string::npos) << help;
  EXPECT_NE(help["schedule"]["text"].get<std::string>().find("Sync now"), std::string::npos) << help;
  EXPECT_NE(help["scope"]["text"].get<std::string>().find("tags or groups"), std::string::npos) << help;
  EXPECT_NE(help["layout"]["text"].get<std::string>().find("Combine by day"), std::string::npos) << help;
  EXPECT_NE(help["retention"]["text"].get<std::string>().find(".trash"), std::string::npos) << help;
  EXPECT_NE(help["includeRelated"]["text"].get<std::string>().find("related"), std::string::npos) << help;
  EXPECT_NE(help["keepRemoteImages"]["text"].get<std::string>().find("internet"), std::string::npos) << help;
  EXPECT_NE(help["includeRedacted"]["text"].get<std::string>().find("Private records"), std::string::npos) << help;
  EXPECT_NE(help["allowExternalImages"]["text"].get<std::string>().find("outside the data folder"), std::string::npos) << help;
  // Opening a help inside an option's label does not toggle the option.
  EXPECT_EQ(shown["optionStill"], false) << shown;
  // The daily versions text is absent under the starting layout and appears once "Combine by day"
  // is picked. The script opens that list with a mousedown event, which the select reacts to, and
  // not with a click.
  EXPECT_EQ(shown["daily"]["before"], false) << shown;
  EXPECT_NE(shown["daily"]["after"].get<std::string>().find("up to three per day"), std::string::npos) << shown;
  EXPECT_EQ(shown["keys"], Json::array()) << shown;
}

// The application's own timer: with the mirror enabled, pages appear and follow a changed record
// without "Sync now", the timer waiting at least its shortest pause between passes (shortened to
// a second here).
TEST_F(MirrorTab, TimerMirrorsChangesWithoutSyncNow) {
  // Has to be set before start(), since a process receives its environment when it is launched.
  app_env = {"TESSMARK_TEST_MIRROR_PAUSE_MS=1000"};
  {
    testing::SeedStore seed(home.path());
    seed.paste("p1", 1714560000000, "first paste");
  }
  const fs::path folder = fs::canonical(home.path()) / "vault";
  fs::create_directories(folder);
  start(R"({"language": "en_US"})");
  // Saves through the application's own call, sending back both revisions from the view just read.
  // Json's dump() turns the path into a quoted, escaped literal that is valid inside the script.
  // Nothing here asks for a pass, so pages that appear later come from the timer.
  const Json saved = page(R"(const view = await ipc('get_markdown_mirror');
    return ipc('save_markdown_mirror', {config: {...view.config, directory: )" + Json(folder.string()).dump() + R"(,
      enabled: true, includeHistory: true}, revision: view.revision, storageRevision: view.storageRevision});)");
  // Fatal, because with the mirror off the waits below could only run out their 180 seconds each.
  ASSERT_TRUE(saved["config"]["enabled"].get<bool>()) << saved;
  // The mirror's own folder below the chosen one exists only after its first pass.
  const auto page_text = [&]() -> std::string {
    // The application writes into this folder while it is being walked, so entries can come and
    // go. With an error code the walk ends quietly instead of throwing, and the caller just polls
    // again.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".md" && it->path().parent_path().string().find("/notes") != std::string::npos) {
        // The first note found is enough, since the store holds a single paste.
        std::ifstream in(it->path());
        return {std::istreambuf_iterator<char>(in), {}};
      }
    // No page yet, or the walk was cut short. An empty text matches neither search below, so it
    // reads as "not ready".
    return "";
  };
  ASSERT_TRUE(app->wait_for([&] { return page_text().find("first paste") != std::string::npos; }, 180s)) << app->log();
  store_exec(home.path(), "UPDATE paste_items SET text_content='changed by hand' WHERE id='p1'");
  ASSERT_TRUE(app->wait_for([&] { return page_text().find("changed by hand") != std::string::npos; }, 180s)) << page_text();
  // The panel shows the timer's pass like its own.
  const Json status = page(R"(const panel = await openMirror();
    return (await wait(() => { const s = panel.querySelector('[data-mirror-status]'); return s && /Last completed/.test(s.innerText) && s; })).innerText;)");
  // One seeded record, so a completed pass reports "1 checked".
  EXPECT_NE(status.get<std::string>().find("1 checked"), std::string::npos) << status;
}

}  // namespace
}  // namespace tessmark
