// The Linux mount of drive C: of the machine: what the host side needs to put the drive on a
// Linux folder, serve it until it is unmounted or interrupted, and take it down again. The FUSE
// operations themselves are the bridge's (Bridge.h).
#pragma once
#include "win32/win32.h"

#include <memory>
#include <string>
#include <vector>

struct fuse_session;

namespace bridge
{

class CBridge;

struct MOUNT_OPTIONS
{
    std::string strMountPoint;
    // The bridge's own process on the machine: every FUSE worker thread joins it.
    DWORD dwProcessId = 0;
    // The folders Quillbox serves: a rename between one of them and any other place is refused
    // as a move to another device (mv then copies), as a rename out of one is on the machine.
    std::vector<std::u16string> served;
    // Folders of the drive the mount does not show (the store's data files, which only
    // Quillbox may touch).
    std::vector<std::u16string> hidden;
    // How long the kernel may keep a name and its attributes, and the bridge a name it found
    // missing. Every change through the mount is seen at once through it whatever the value;
    // changes made behind the mount's back (on the drive's host folder) are seen after at most
    // this long.
    double dCacheSeconds = 1.0;
    // Keep a file's pages in the kernel across opens (changes through the mount keep them right).
    bool bKeepCache = true;
    unsigned nMaxThreads = 16;
};

// "" when the folder can be mounted on (an existing, empty folder), else one line saying why not.
std::string CheckMountPoint(const std::string& strMountPoint);

class CMount
{
public:
    CMount();
    ~CMount();
    CMount(const CMount&) = delete;
    CMount& operator=(const CMount&) = delete;

    // Mounts drive C: on the folder; 0, or an errno with one line in *pstrError (nothing stays
    // mounted then).
    int Mount(const MOUNT_OPTIONS& options, std::string* pstrError);
    // Serves requests until the folder is unmounted from outside or SIGINT, SIGTERM or SIGHUP
    // arrives (those must be blocked in every other thread of the process). 0, or an errno.
    int Run();
    // Closes every file the mount holds open on the machine, then unmounts. Safe to call twice.
    void Unmount();

private:
    std::unique_ptr<CBridge> m_pBridge;
    struct fuse_session* m_pSession = nullptr;
    bool m_bMounted = false;
};

} // namespace bridge
