// The local file system driver of the emulated machine: every IFS function over host folders
// (one folder per drive letter), with Windows 95 names, attributes, times, sharing, locks and
// DOS error numbers. It is called through its entry functions with an ioreq; it knows nothing of
// hooks, SFNs or ring-3 callers.
#pragma once
#include "../platform/basetypes.h"
#include "../platform/ifs.h"

#include <map>
#include <memory>
#include <string>

namespace machine
{

class LocalFsd
{
public:
    explicit LocalFsd(const std::map<char, std::string>& drives);
    ~LocalFsd();
    LocalFsd(const LocalFsd&) = delete;
    LocalFsd& operator=(const LocalFsd&) = delete;

    // The entry of an IFS function; every function has one (those the FSD does not implement
    // answer ERROR_INVALID_FUNCTION). The ioreq's ir_rh names the volume.
    static pIFSFunc Entry(int function);
    // The volume handle for ir_rh of a drive (1 for A); 0 when the drive has no folder.
    DWORD VolumeHandle(int drive) const;
    // The host folder of a drive, empty when none.
    std::string HostFolder(int drive) const;

    // Open file handles (files and directories), and open find handles.
    unsigned OpenFileCount() const;
    unsigned OpenFindCount() const;
    // Whether hidden, system and archive bits (and set creation times) go into a user xattr of
    // the host file; off, they are kept in memory as on a host file system without xattrs.
    // Found out by itself; tests turn it off to exercise the other way.
    void UseHostXattrs(bool use);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace machine
