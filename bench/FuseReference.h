// The reference figures' file system: libfuse's passthrough example, built from the copy Debian
// ships, mounted on a temporary folder for one benchmark and taken down after it (even when the
// benchmark fails). Its subdir module roots it at a folder of its own, so that a file is one level
// below the mount point. Not responsible for what is measured on it.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>

namespace bench
{

class CPassthroughMount
{
public:
    // bCountRequests: the example runs with its debug output on (slower, for counting only).
    explicit CPassthroughMount(bool bCountRequests = false);
    ~CPassthroughMount();
    CPassthroughMount(const CPassthroughMount&) = delete;
    CPassthroughMount& operator=(const CPassthroughMount&) = delete;

    bool Mounted() const { return m_bMounted; }
    // Why it is not mounted.
    const std::string& Failure() const { return m_strFailure; }
    // A 16-byte file just below the mount point.
    const std::string& FilePath() const { return m_strFile; }
    // The requests the example has received so far, by opcode name (counting mounts only). The
    // debug output is written as each request arrives; a request made just before is there once
    // the call that made it has returned.
    std::map<std::string, unsigned> Requests() const;

private:
    std::string m_strFolder;
    std::string m_strMount;
    std::string m_strFile;
    std::string m_strLog;
    std::string m_strFailure;
    pid_t m_pid = -1;
    bool m_bMounted = false;
};

// Requests per call of fn on a counting mount, by opcode: over nCalls calls, after two calls that
// let the kernel learn what the example does not answer; false when a call failed.
bool CountRequestsPerCall(const CPassthroughMount& mount, const std::function<bool()>& fn,
                          unsigned nCalls, std::map<std::string, double>* pPerCall);

} // namespace bench
