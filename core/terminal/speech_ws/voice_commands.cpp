// The voice commands a spoken phrase can name: application command ids of
// the desktop with the lower-case phrases that trigger them. The longest
// phrase found in the text wins (the earlier one on a tie); the confidence
// is its share of the text's bytes.

#include "core/terminal/speech_ws/speech_ws.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

namespace dovrel::terminal::speech_ws {
namespace {

struct VoiceCommand {
    std::string_view id;
    std::vector<std::string_view> phrases;
};

const std::vector<VoiceCommand>& voice_commands() {
    static const std::vector<VoiceCommand> table = {
        {"global.openSettings", {"open settings", "settings", "preferences"}},
        {"workspace.toggleSidebar", {"toggle sidebar", "show sidebar", "hide sidebar", "sidebar"}},
        {"workspace.toggleTerminal", {"toggle terminal", "show terminal", "hide terminal", "terminal"}},
        {"workspace.commandPalette", {"command palette", "search commands", "find command"}},
        {"workspace.openWorkspaceList", {"open workspaces", "workspace list", "show workspaces", "list workspaces"}},
        {"workspace.toggleView", {"toggle view", "switch view", "swap view"}},
        {"workspace.toggleSpeech", {"toggle speech", "start dictation", "stop dictation", "voice mode"}},
        {"workspace.quickOpen", {"quick open", "open file", "find file", "go to file"}},
        {"workspace.focusMode", {"focus mode", "zen mode", "distraction free", "hide panels"}},
        {"workspace.agentSettings", {"agent settings", "configure agent", "agent config"}},
        {"workspace.deleteTask", {"delete task", "trash task", "remove task"}},
        {"workspace.deleteTaskGroup", {"delete task group", "delete group", "remove group"}},
        {"workspace.openTask", {"open task", "view task"}},
        {"workspace.createTask", {"create task", "new task", "add task"}},
        {"workspace.createWorkspace", {"create workspace", "new workspace", "add workspace"}},
        {"terminal.previousGroup", {"previous terminal group", "previous terminal tab"}},
        {"terminal.nextGroup", {"next terminal group", "next terminal tab"}},
        {"taskModal.minimize", {"minimize task", "minimize", "minimize modal"}},
        {"taskModal.toggleFullscreen", {"fullscreen", "toggle fullscreen", "maximize"}},
        {"taskModal.killAndClose", {"kill task", "kill and close", "stop agent", "terminate"}},
        {"taskModal.nextTask", {"next task", "go to next task"}},
        {"taskModal.previousTask", {"previous task", "go to previous task"}},
        {"git.commit", {"commit", "commit changes", "save changes", "git commit"}},
        {"git.stage", {"stage all", "stage changes", "git add"}},
        {"git.unstage", {"unstage all", "unstage changes", "git reset"}},
        {"git.push", {"push", "git push", "push changes"}},
        {"git.pull", {"pull", "git pull", "pull changes"}},
        {"git.createBranch", {"create branch", "new branch", "git branch"}},
        {"git.fetch", {"fetch", "git fetch", "fetch remote"}},
        {"git.generateCommitMessage", {"generate commit message", "ai commit", "auto commit message"}},
        {"editor.save", {"save", "save file"}},
        {"view.switchToWorkspace", {"workspace view", "show workspace", "kanban", "switch to workspace"}},
        {"view.switchToTerminalGroups", {"terminal groups", "show terminals", "switch to terminals"}},
        {"view.switchToExploration", {"system exploration", "exploration", "switch to exploration"}},
        {"view.switchToDesign", {"design", "architecture", "studio", "canvas", "switch to design"}},
        {"navigation.goBack", {"go back", "navigate back", "back"}},
        {"navigation.goForward", {"go forward", "navigate forward", "forward"}},
        {"navigation.switchProject", {"switch project", "change project", "open project"}},
        {"navigation.switchWorkspace", {"switch workspace", "change workspace", "open workspace"}},
        {"navigation.newProject", {"new project", "create project", "add project"}},
        {"navigation.openTrash", {"open trash", "show trash", "view trash", "deleted tasks"}},
        {"browser.find", {"find", "find in page", "search page"}},
        {"browser.newTab", {"new tab", "open tab"}},
        {"browser.closeTab", {"close tab"}},
        {"panel.toggle.explorer", {"open files", "show files", "hide files", "files"}},
        {"panel.toggle.git", {"open git", "show git", "hide git", "git"}},
        {"panel.toggle.mcp", {"open mcp", "show mcp", "hide mcp", "mcp"}},
        {"panel.toggle.skills", {"open skills", "show skills", "hide skills", "skills"}},
        {"panel.toggle.agents", {"open agents", "show agents", "hide agents", "agents"}},
        {"panel.toggle.browser", {"toggle browser", "show browser", "hide browser", "browser"}},
        {"panel.toggle.chat", {"toggle chat", "show chat", "hide chat", "chat"}},
    };
    return table;
}

// Full Unicode lower case, Unicode white space trimmed.
std::string normalized(std::string_view text) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    s.toLower();
    std::int32_t begin = 0;
    std::int32_t end = s.length();
    while (begin < end && u_isUWhiteSpace(s.char32At(begin))) begin = s.moveIndex32(begin, 1);
    while (end > begin) {
        const auto last = s.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(s.char32At(last))) break;
        end = last;
    }
    std::string out;
    s.tempSubStringBetween(begin, end).toUTF8String(out);
    return out;
}

}  // namespace

std::optional<VoiceCommandMatch> match_voice_command(std::string_view text) {
    const auto lowered = normalized(text);
    if (lowered.empty()) return std::nullopt;
    const VoiceCommand* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& command : voice_commands()) {
        for (auto phrase : command.phrases) {
            if (phrase.size() > best_length && lowered.find(phrase) != std::string::npos) {
                best = &command;
                best_length = phrase.size();
            }
        }
    }
    if (!best) return std::nullopt;
    const double confidence =
        std::min(1.0, static_cast<double>(best_length) / static_cast<double>(lowered.size()));
    if (confidence < 0.3) return std::nullopt;
    return VoiceCommandMatch{std::string(best->id), confidence};
}

}  // namespace dovrel::terminal::speech_ws
