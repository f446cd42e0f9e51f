/*
 * Sets up real file servers for tests and takes them down again. The constructor builds a private
 * folder with data, keys and credentials, then starts each requested server through its script and
 * waits until it answers. Lookups such as the port, output and endpoint search the list of started
 * servers, which stays filled until teardown. Teardown works from /proc: it records which
 * processes belong to the set while their parent links are intact, stops the servers, signals what
 * is left and then deletes the folder. The system account and its password are shared between test
 * processes, so a file lock guards both.
 */
#include "tests/files/storage_servers.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velvane::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "vlstorage";
constexpr const char* kSecretFolder = "/run/velvane-storage-test";

// Each byte becomes two digits, high half first, so byte 0xAF gives "af" and 16 bytes give the 32
// characters shared_password() checks for. A device that could not be opened ends in the same
// exception, because get() then returns a negative value.
std::string random_hex(std::size_t bytes) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string out;
    static const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        const int c = in.get();
        if (c < 0) throw std::runtime_error("cannot read /dev/urandom");
        out += digits[(c >> 4) & 15];
        out += digits[c & 15];
    }
    return out;
}

// Turns a nonzero exit status into an exception that carries the command and its output, so a
// setup step never runs on the results of a failed one. The arguments are joined without quoting:
// the line is for reading, not for running again.
void must(const std::vector<std::string>& argv) {
    const CommandResult result = run_command(argv);
    if (result.status != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error("command failed: " + line + "\n" + result.output);
    }
}

// Runs a command with `input` on its standard input (chpasswd).
void must_with_input(const std::string& command, const std::string& input) {
    // The input travels through the pipe and not as an argument, which keeps a password out of the
    // process list. pclose() waits for the command and returns its status, so a failing command is
    // noticed here.
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
    std::fwrite(input.data(), 1, input.size(), pipe);
    if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
}

// Without VL_SOURCE_DIR the path is relative to the working directory, so the tests must then run
// from the source root.
std::string script(const std::string& name) {
    const char* root = std::getenv("VL_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/peers/" + name;
}

// Serialises user creation and the shared password among parallel suites.
class MachineLock {
public:
    // flock() blocks until the current holder closes its descriptor or dies. O_CLOEXEC keeps the
    // commands run under the lock from inheriting the descriptor: a surviving child would
    // otherwise go on holding the lock. The lock file is not deleted, since a waiter could then
    // hold the old file while a newcomer locks a new one.
    MachineLock() {
        fd_ = ::open("/run/velvane-storage-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("storage test lock");
    }
    ~MachineLock() { ::close(fd_); }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    int fd_ = -1;
};

// id exits with a nonzero status for an unknown name.
bool user_exists(const std::string& user) {
    return run_command({"id", "-u", user}).status == 0;
}

// Call with MachineLock held. The check and the creation are separate steps, and two suites
// passing the check together would both run useradd, where the second fails. The lock is not taken
// here because a second MachineLock in the same process would wait for the first one forever.
void ensure_user() {
    if (user_exists(kUser)) return;
    must({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
          "/usr/sbin/nologin", kUser});
}

// One password per boot, set on the system user every time (same value, so
// a suite already running keeps working).
std::string shared_password() {
    MachineLock lock;
    ensure_user();
    ::mkdir(kSecretFolder, 0700);
    const std::string file = std::string(kSecretFolder) + "/password";
    std::string password;
    {
        std::ifstream in(file);
        // A missing file leaves the password empty, which leads into the branch below.
        std::getline(in, password);
    }
    // A missing, empty or cut-off file fails the length test and is replaced by a new password; a
    // stored one of 32 characters is reused as it is.
    if (password.size() != 32) {
        password = random_hex(16);
        // The password is written under another name and then renamed, so the final name never
        // shows a half-written file. A short write counts as a failure and leaves the old file in
        // place. One fixed temporary name is enough because the lock admits one writer at a time.
        const std::string temporary = file + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot write the test password");
        const std::string line = password + "\n";
        const bool written = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
        ::close(fd);
        if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
            throw std::runtime_error("cannot store the test password");
        }
    }
    // This also runs for a reused password, since ensure_user() may just have created the account
    // without one.
    must_with_input("chpasswd", std::string(kUser) + ":" + password + "\n");
    return password;
}

// Tries a real bind on the loopback address and closes the socket again. The answer is a snapshot
// and reserves nothing. Failing to get a socket counts as not bindable.
bool tcp_port_bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Sixteen consecutive free ports below the ephemeral range for passive FTP.
std::uint16_t passive_range_start() {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        // The base lies between 20000 and 29999, so the highest port tried is 30014. A base of
        // 20000 tests 20000 to 20015, and the inner loop gives up at the first port that is taken.
        const auto base = static_cast<std::uint16_t>(20000 + random() % 10000);
        bool all = true;
        for (std::uint16_t p = base; p < base + 16 && all; ++p) all = tcp_port_bindable(p);
        if (all) return base;
    }
    throw std::runtime_error("no free passive port range");
}

struct ProcInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';
    unsigned long long start = 0;
    std::string cmdline;
};

// Takes one snapshot of /proc. Processes come and go during the scan, so an entry that can't be
// read or parsed is skipped and not treated as an error.
std::vector<ProcInfo> processes() {
    std::vector<ProcInfo> out;
    std::error_code ec;
    // The error_code forms of the iterator end the loop on a failure where the plain ones would
    // throw, which matters because stop() runs this from the destructor.
    fs::directory_iterator it("/proc", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only the all-digit names in /proc are processes; entries such as "meminfo" are passed
        // over.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        ProcInfo info;
        info.pid = static_cast<pid_t>(std::stol(name));
        const auto text = read_proc_file(it->path() / "stat");
        if (!text) continue;
        // The command name stands in parentheses and may itself contain spaces or a ')', so the
        // last ')' marks its end. For "12 (a) b) S 1" the fields then start at "S 1". The size
        // test keeps substr() from throwing on a cut-off line.
        const auto close = text->rfind(')');
        if (close == std::string::npos || close + 2 > text->size()) continue;
        std::istringstream fields(text->substr(close + 2));
        std::string field;
        fields >> info.state >> info.ppid;
        for (int i = 4; i < 22 && fields >> field; ++i) {
        }
        fields >> info.start;
        const auto cmdline = read_proc_file(it->path() / "cmdline");
        if (!cmdline) continue;
        info.cmdline = *cmdline;
        // The kernel separates the arguments with NUL bytes; spaces make them one readable line.
        std::replace(info.cmdline.begin(), info.cmdline.end(), '\0', ' ');
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace

// Takes the same lock as shared_password(), so a suite asking for the name and one building its
// servers can't both create the account.
std::string storage_test_user() {
    MachineLock lock;
    ensure_user();
    return kUser;
}

// One started server. running_ holds these through pointers, so a reference to the process stays
// valid when the vector grows.
struct StorageServers::Running {
    StorageServer kind;
    std::uint16_t port = 0;
    std::unique_ptr<Process> process;
};

StorageServers::StorageServers(StorageServersOptions options) {
    // This is checked before anything is created, so the exception leaves nothing to clean up. The
    // default options ask for all the servers and therefore need root.
    const bool root = ::geteuid() == 0;
    for (const auto server : options.servers) {
        if (!root && server != StorageServer::apache_webdav &&
            server != StorageServer::rclone_webdav && server != StorageServer::rclone_sftp) {
            throw std::runtime_error("proftpd, sshd and smbd need root");
        }
    }
    // An empty TMPDIR counts as unset. mkdtemp() replaces the six X in place, hence the writable
    // copy with its own terminating NUL.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velvane-storage-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = buffer.data();
    // The keys and the servers' state live here: removed, and every server
    // naming it ended, even when the test dies without unwinding.
    reap_folder_on_abort(folder_);
    // A constructor that throws never gets its destructor run, so the catch block calls stop()
    // itself. That ends the servers already started and removes the folder before the error goes
    // on to the caller.
    try {
        // The servers drop to nobody or to the test user: the data must be
        // reachable for them, the keys only for root.
        ::chmod(folder_.c_str(), 0755);
        data_ = folder_ / "data";
        hidden_ = folder_ / "hidden";
        // The mode of new folders depends on the umask, so each one is set explicitly afterwards.
        fs::create_directories(data_);
        fs::create_directories(hidden_);
        fs::create_directories(folder_ / "keys");
        ::chmod(data_.c_str(), 0755);
        ::chmod(hidden_.c_str(), 0755);
        ::chmod((folder_ / "keys").c_str(), 0700);

        const std::string k = (folder_ / "keys").string();
        // The files are copied, so the other set must still have its folder at this moment but may
        // be stopped later.
        if (options.same_keys_as != nullptr) {
            for (const auto& entry :
                 fs::directory_iterator(options.same_keys_as->folder() / "keys")) {
                fs::copy_file(entry.path(), folder_ / "keys" / entry.path().filename());
            }
        } else {
        // The order matters, as each step reads files of the ones before: CA key, self-signed CA,
        // server key, signing request, and at last the server certificate signed by the CA.
        must({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
              k + "/ca.key"});
        must({"openssl", "req", "-x509", "-new", "-key", k + "/ca.key", "-subj",
              "/CN=Velvane storage test CA", "-days", "2", "-out", k + "/ca.pem", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
        must({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
              k + "/server.key"});
        must({"openssl", "req", "-new", "-key", k + "/server.key", "-subj", "/CN=127.0.0.1",
              "-out", k + "/server.csr"});
        // Clients compare the address they connect to with subjectAltName, so both loopback
        // addresses are listed. The signing step below takes these extensions from this file, not
        // from the request.
        write_file(k + "/ext.cnf",
                   "subjectAltName=IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\n");
        must({"openssl", "x509", "-req", "-in", k + "/server.csr", "-CA", k + "/ca.pem", "-CAkey",
              k + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", k + "/ext.cnf", "-out",
              k + "/server.pem"});
        ::chmod((k + "/ca.pem").c_str(), 0644);
        // The empty passphrase lets a server load the key without anyone to type it.
        must({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k + "/hostkey"});
        }
        const CommandResult fingerprint =
            run_command({"ssh-keygen", "-lf", k + "/hostkey.pub", "-E", "sha256"});
        // ssh-keygen prints the key size, the fingerprint and a comment, as in "256 SHA256:...
        // name (ED25519)", so the second word is wanted. The exit status is not looked at: a
        // failed run lacks the prefix and throws below.
        std::istringstream words(fingerprint.output);
        std::string bits;
        words >> bits >> host_key_sha256_;
        if (host_key_sha256_.rfind("SHA256:", 0) != 0) {
            throw std::runtime_error("no host key fingerprint: " + fingerprint.output);
        }

        // sshd and samba check logins against the system account, so they need the shared
        // password. The other servers get the name and password as arguments; for them alone a
        // private password will do and no account is created.
        const bool needs_system_user =
            std::find_if(options.servers.begin(), options.servers.end(), [](StorageServer s) {
                return s == StorageServer::openssh_sftp || s == StorageServer::samba;
            }) != options.servers.end();
        if (needs_system_user) {
            password_ = shared_password();
            user_ = kUser;
        } else {
            password_ = random_hex(16);
            user_ = kUser;
        }
        // The servers start one after another, each ready before the next begins. Their helper
        // processes are then recorded while they still hang below the process that started them.
        for (const auto server : options.servers) start(server, options.rate_kib);
        remember_descendants();
    } catch (...) {
        stop();
        throw;
    }
}

StorageServers::~StorageServers() { stop(); }

fs::path StorageServers::ca_file() const { return folder_ / "keys" / "ca.pem"; }
fs::path StorageServers::certificate_file() const { return folder_ / "keys" / "server.pem"; }
fs::path StorageServers::key_file() const { return folder_ / "keys" / "server.key"; }
fs::path StorageServers::host_key_file() const { return folder_ / "keys" / "hostkey"; }
std::string StorageServers::certificate_and_key() const {
    return read_file(certificate_file()) + read_file(key_file());
}

// Starts one server and returns once it answers. It needs the folder, keys and credentials in
// place, so the constructor calls it last.
void StorageServers::start(StorageServer server, unsigned rate_kib) {
    auto running = std::make_unique<Running>();
    running->kind = server;
    running->port = free_tcp_port();
    const std::string port = std::to_string(running->port);
    // The number is the count of servers started so far, so the first gets state-0 and no two
    // share a folder.
    const std::string state = (folder_ / ("state-" + std::to_string(running_.size()))).string();
    fs::create_directories(state);
    ::chmod(state.c_str(), 0755);
    const std::string rate = std::to_string(rate_kib);
    const std::string cert = certificate_file().string();
    const std::string key = key_file().string();
    // The scripts take positional arguments, so the order in each case must match what its script
    // reads. sshd gets no password here, because it is the one shared_password() set on the
    // account.
    std::vector<std::string> argv = {"bash"};
    std::string name;
    switch (server) {
        case StorageServer::apache_webdav:
            name = "apache2";
            argv.insert(argv.end(), {script("webdav_apache.sh"), state, port, data_.string(), cert,
                                     key, user_, password_, rate});
            break;
        case StorageServer::rclone_webdav:
            name = "rclone-webdav";
            argv.insert(argv.end(), {script("webdav_rclone.sh"), port, data_.string(), cert, key,
                                     user_, password_});
            break;
        case StorageServer::rclone_sftp:
            name = "rclone-sftp";
            argv.insert(argv.end(), {script("sftp_rclone.sh"), port, data_.string(),
                                     host_key_file().string(), user_, password_});
            break;
        case StorageServer::openssh_sftp:
            name = "sshd";
            argv.insert(argv.end(),
                        {script("sftp_openssh.sh"), state, port, host_key_file().string(), user_});
            break;
        case StorageServer::proftpd: {
            name = "proftpd";
            implicit_port_ = free_tcp_port();
            const auto low = passive_range_start();
            // Both ends of the passive range are included: a low of 20000 passes 20000 and 20015,
            // the sixteen ports that were tested.
            argv.insert(argv.end(),
                        {script("ftp_proftpd.sh"), state, port, std::to_string(implicit_port_),
                         std::to_string(low), std::to_string(low + 15), data_.string(), cert, key,
                         user_, password_, rate});
            break;
        }
        case StorageServer::samba:
            name = "smbd";
            argv.insert(argv.end(), {script("smb_samba.sh"), state, port, data_.string(),
                                     hidden_.string(), user_, password_});
            break;
    }
    running->process = std::make_unique<Process>(ProcessOptions{argv, {}, {}, name});
    Process& process = *running->process;
    // The entry joins the list before the waiting begins, so stop() also ends a server that never
    // becomes ready. The reference above survives the move, since only the pointer changes hands.
    running_.push_back(std::move(running));
    // The limit applies to each wait by itself: proftpd with its two ports, or samba with its port
    // and its login, may take up to 40 seconds.
    const auto limit = std::chrono::seconds(20);
    bool ready = process.wait_for_port("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)),
                                       limit);
    if (ready && server == StorageServer::proftpd) {
        ready = process.wait_for_port("127.0.0.1", implicit_port_, limit);
    }
    if (ready && server == StorageServer::samba) {
        // smbd listens before it can log anyone in: under load its first
        // sessions were refused. Ready means one listing with the password.
        ready = wait_until(
            [&] {
                return run_command({"smbclient", "-p", port, "-U", user_ + "%" + password_, "-L",
                                    "//127.0.0.1"})
                           .status == 0;
            },
            limit, std::chrono::milliseconds(200));
    }
    if (!ready) throw std::runtime_error(name + " did not start: " + process.output());
}

// True from start() until stop() clears the list; the process itself is not looked at.
bool StorageServers::running(StorageServer server) const {
    return std::any_of(running_.begin(), running_.end(),
                       [&](const auto& r) { return r->kind == server; });
}

// Throws for a server that was not asked for, and for every server after stop().
std::string StorageServers::output(StorageServer server) const {
    for (const auto& r : running_) {
        if (r->kind == server) return r->process->output();
    }
    throw std::runtime_error("storage server not started");
}

std::uint16_t StorageServers::port(StorageServer server) const {
    for (const auto& r : running_) {
        if (r->kind == server) return r->port;
    }
    throw std::runtime_error("storage server not started");
}

Json StorageServers::endpoint(StorageAccess access) const {
    // These defaults suit a server that shows the data folder as "/"; the cases below override
    // what differs.
    Json e = {{"host", "127.0.0.1"}, {"root", "/"}, {"username", user_}, {"password", password_}};
    switch (access) {
        case StorageAccess::apache_webdav:
            e["protocol"] = "webdav";
            e["port"] = port(StorageServer::apache_webdav);
            break;
        case StorageAccess::rclone_webdav:
            e["protocol"] = "webdav";
            e["port"] = port(StorageServer::rclone_webdav);
            break;
        case StorageAccess::ftp:
            e["protocol"] = "ftp";
            e["port"] = port(StorageServer::proftpd);
            break;
        case StorageAccess::ftps_explicit:
            e["protocol"] = "ftps";
            e["port"] = port(StorageServer::proftpd);
            e["implicitTls"] = false;
            break;
        case StorageAccess::ftps_implicit:
            e["protocol"] = "ftps";
            // port() knows one port per server, so the second one of proftpd comes from its own
            // field.
            e["port"] = implicit_port_;
            e["implicitTls"] = true;
            break;
        case StorageAccess::ftp_anonymous:
            e["protocol"] = "ftp";
            e["port"] = port(StorageServer::proftpd);
            e["username"] = "";
            e["password"] = "";
            break;
        case StorageAccess::openssh_sftp:
            e["protocol"] = "sftp";
            e["port"] = port(StorageServer::openssh_sftp);
            // OpenSSH shows the real paths of the machine, so the root has to be the full path of
            // the data folder.
            e["root"] = data_.string();
            e["hostKeySha256"] = host_key_sha256_;
            break;
        case StorageAccess::rclone_sftp:
            e["protocol"] = "sftp";
            e["port"] = port(StorageServer::rclone_sftp);
            e["hostKeySha256"] = host_key_sha256_;
            break;
        case StorageAccess::smb:
            e["protocol"] = "smb";
            e["port"] = port(StorageServer::samba);
            e["share"] = "media";
            break;
    }
    return e;
}

// Goes down one level at a time so that every new folder gets its mode: "a/b" makes a, then a/b.
// The "/" part of an absolute path is skipped, because appending it would replace the path built
// so far.
void StorageServers::put_directory(const std::string& relative) const {
    fs::path path = data_;
    for (const auto& part : fs::path(relative)) {
        if (part.empty() || part == "/") continue;
        path /= part;
        fs::create_directories(path);
        ::chmod(path.c_str(), 0755);
    }
}

void StorageServers::put_file(const std::string& relative, const std::string& bytes) const {
    // relative_path() drops a leading slash, so "/x" and "x" name the same file. Joined as it is,
    // an absolute path would replace data_.
    const fs::path path = data_ / fs::path(relative).relative_path();
    // For "sub/inner.bin" this is "sub"; for a file directly in the data folder it is "." and
    // there is nothing to create.
    const fs::path parent = path.parent_path().lexically_relative(data_);
    if (!parent.empty() && parent != ".") put_directory(parent.string());
    write_file(path, bytes);
    ::chmod(path.c_str(), 0644);
}

// Adds the processes that belong to this set to seen_. One belongs if its command line names the
// folder or if its chain of parents leads to a started server.
void StorageServers::remember_descendants() {
    const auto all = processes();
    std::map<pid_t, const ProcInfo*> by_pid;
    // The map points into the snapshot, which must therefore stay unchanged while the map is used.
    for (const auto& p : all) by_pid[p.pid] = &p;
    std::vector<pid_t> roots;
    for (const auto& r : running_) {
        if (r->process) roots.push_back(r->process->pid());
    }
    const std::string marker = folder_.string();
    for (const auto& p : all) {
        bool ours = !marker.empty() && p.cmdline.find(marker) != std::string::npos;
        // With server 500, child 510 and grandchild 512, the walk from 512 passes 510 and reaches
        // 500. It ends at pid 1 or at a parent missing from the snapshot.
        for (pid_t up = p.pid; !ours && up > 1;) {
            if (std::find(roots.begin(), roots.end(), up) != roots.end()) ours = true;
            const auto it = by_pid.find(up);
            if (it == by_pid.end()) break;
            up = it->second->ppid;
        }
        // The test process is left out, because stop() sends signals to what is listed.
        if (!ours || p.pid == ::getpid()) continue;
        const auto known = std::find_if(seen_.begin(), seen_.end(),
                                        [&](const auto& s) { return s.first == p.pid; });
        if (known == seen_.end()) seen_.emplace_back(p.pid, p.start);
    }
}

std::vector<pid_t> StorageServers::remaining_processes() const {
    std::vector<pid_t> out;
    // After stop() the folder name is empty, and searching for an empty text matches everything.
    // Without the check on the marker, every process of the machine would count as ours.
    const std::string marker = folder_.string();
    for (const auto& p : processes()) {
        // A zombie has already ended and merely waits for its parent to collect it. No signal
        // removes it, so counting it would make stop() wait in vain.
        if (p.state == 'Z' || p.pid == ::getpid()) continue;
        const bool named = !marker.empty() && p.cmdline.find(marker) != std::string::npos;
        const bool seen = std::any_of(seen_.begin(), seen_.end(), [&](const auto& s) {
            return s.first == p.pid && s.second == p.start;
        });
        if (named || seen) out.push_back(p.pid);
    }
    return out;
}

void StorageServers::stop() {
    // An empty folder name means the set is already stopped, which makes a second call, such as
    // the one from the destructor, do nothing.
    if (folder_.empty()) return;
    // This has to come before the servers end: their orphaned children get a new parent, and the
    // link to the server is lost.
    remember_descendants();
    for (auto& r : running_) {
        if (r->process) r->process->stop();
    }
    running_.clear();
    // samba's RPC helpers leave smbd's process tree; end whatever is left.
    for (int round = 0; round < 2; ++round) {
        // The first round asks with SIGTERM, the second forces with SIGKILL, and each waits up to
        // three seconds. The list is read anew each round, so processes that have ended get no
        // second signal.
        const auto left = remaining_processes();
        if (left.empty()) break;
        for (const pid_t pid : left) ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
        wait_until([&] { return remaining_processes().empty(); }, std::chrono::seconds(3));
    }
    // Removal errors are dropped, since this also runs from the destructor, where an exception
    // would end the program.
    std::error_code ec;
    fs::remove_all(folder_, ec);
    forget_folder(folder_);
    folder_.clear();
}

}  // namespace velvane::testing
