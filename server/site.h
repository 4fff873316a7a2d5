// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box's web site as served from a content folder (layout in server/README.md): the
// parameters, the catalogue pages, plugin information, download links, pictures, archives and
// the tools data file. Plugin archives and the tools data file are packed once at start into
// a private temp folder that goes away with the Site.
#include <httplib.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "packer.h"

namespace xybox::server {

struct Plugin {
    std::string aid;
    std::string title;
    std::string date;
    std::string version;
    std::string description;
    std::string picture_name;       // published name under /uploads/pic/
    bool absolute_location = true;  // 302 Location with scheme and host, or site-relative
    bool absolute_picture = true;   // "pic" of /api/?id= with scheme and host, or a path
    std::string archive_name;       // published name under /uploads/plugins/
};

// A file the site publishes for download (plugin archives, the tools data file), with what its
// validators are made of: a hash of its bytes (the same bytes give the same ETag at every start)
// and the newest time stamp of the files it was packed from.
struct PublishedFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    std::time_t modified = 0;
};

class Site {
  public:
    static std::unique_ptr<Site> load(const std::filesystem::path& dir, std::string& error);
    Site() = default;
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    void install(httplib::Server& server);
    // Copies what the site publishes as plain files (archives, pictures, the tools data file)
    // to `root`/uploads/{plugins,pic,dat}, for a front (nginx) that serves them itself: each
    // file is put in place by a rename (a download in flight keeps the file it opened), with
    // the time stamp the server's own Last-Modified gives it, readable by everyone; files a
    // former start published and this one does not are removed. False, `error` saying why,
    // when a file could not be written.
    bool publish(const std::filesystem::path& root, std::string& error) const;
    // The address the server listens on; the base of every absolute address it hands out
    // unless the content's config names its own.
    void set_bound_address(const std::string& host, int port);

  private:
    bool load_plugins(std::string& error);
    bool load_tools(std::string& error);

    std::string base_url(const httplib::Request& req) const;
    std::string absolute(const httplib::Request& req, const std::string& value) const;
    std::string conf(const std::string& key, const std::string& fallback = {}) const;
    const Plugin* find_plugin(const std::string& aid) const;

    std::string parameters_json(const httplib::Request& req) const;
    std::string catalogue_page(const httplib::Request& req) const;
    std::string plugin_page(const httplib::Request& req, const Plugin& plugin) const;
    std::string page_frame(const std::string& title, const std::string& body) const;

    std::filesystem::path dir_;
    std::filesystem::path temp_dir_;
    std::map<std::string, std::string> conf_;
    std::vector<Plugin> plugins_;
    // published name -> the file's path below the content folder, one component each
    std::map<std::string, std::vector<std::string>> pictures_;
    std::map<std::string, PublishedFile> archives_;  // published name -> packed file
    std::string tools_name_;                         // xyBox_<n>.dat, empty: none
    PublishedFile tools_file_;
    std::string bound_host_ = "127.0.0.1";
    int bound_port_ = 0;
};

// The sample content shipped with the server: `share/xybox/server-sample` beside the folder of
// the running program (the installed layout, which the build tree mirrors), else the copy under
// the install prefix. A folder that others could write to is passed over with a warning on
// stderr: its catalogue and archives end up in players' game folders. Empty when none is found.
std::string sample_content_dir();

// True when `dir` (symbolic links resolved) and every folder above it belong to root or to this
// user and nobody else can change them; `why` names the first folder that fails.
bool is_trusted_folder(const std::filesystem::path& dir, std::string& why);

}  // namespace xybox::server
