#pragma once
// A throw-away Wine-style prefix for tests: a fresh temp folder holding dosdevices/c: ->
// ../drive_c and dosdevices/d: -> ../drive_d, made the prefix in use ($WINEPREFIX and the fs
// drive table) for the object's lifetime. The destructor removes the whole tree and puts the
// previous prefix back, so tests never touch the real machine's drives.
#include <string>
#include <string_view>

namespace xybox::test {

class TempPrefix {
  public:
    TempPrefix();
    ~TempPrefix();
    TempPrefix(const TempPrefix&) = delete;
    TempPrefix& operator=(const TempPrefix&) = delete;

    // Host folder of the prefix (holds dosdevices/, drive_c/, drive_d/).
    const std::string& root() const { return root_; }

    // Host path of a program path such as "C:\Games\WOT" (the fs mapping).
    std::string host(std::string_view program_path) const;
    // Writes bytes to the file, creating its parent folders; fails the test when it cannot.
    void write(std::string_view program_path, std::string_view bytes) const;
    // Creates the folder and its parents.
    void make_dirs(std::string_view program_path) const;
    // Whole file content; "" when it cannot be read.
    std::string read(std::string_view program_path) const;
    // True when the path names an existing entry (a dangling link counts).
    bool exists(std::string_view program_path) const;

  private:
    std::string root_;
    std::string old_env_;
    bool had_env_ = false;
    std::string old_prefix_;
};

}  // namespace xybox::test
