// Telling the kernel what changed on the machine behind its caches, from a thread of its own: a
// notification for a name takes the folder's lock in the kernel, which the request that caused
// it may still hold until its reply is read.
#include "fuse/Bridge.h"

#include "fuse/Names.h"

#include <chrono>

namespace bridge
{

void CInvalidator::Start(struct fuse_session* pSession)
{
    m_pSession = pSession;
    m_bStop = false;
    m_thread = std::thread(&CInvalidator::ThreadMain, this);
}

void CInvalidator::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bStop = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    // A notification under way is waited for a little; one stuck behind a lock of a request that
    // will never be answered is ended by the unmount (the kernel then fails the request).
    if (m_sending.try_lock_for(std::chrono::seconds(2)))
    {
        m_sending.unlock();
    }
}

void CInvalidator::Join()
{
    if (m_thread.joinable())
    {
        m_thread.join();
    }
}

void CInvalidator::Push(NOTICE notice)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_bStop || !m_pSession)
        {
            return;
        }
        m_queue.push_back(std::move(notice));
    }
    m_wake.notify_one();
}

void CInvalidator::Attributes(INODE ino)
{
    Push(NOTICE{ino, 0, std::string(), true});
}

void CInvalidator::Contents(INODE ino)
{
    Push(NOTICE{ino, 0, std::string(), false});
}

void CInvalidator::Name(INODE parent, const std::u16string& name)
{
    Push(NOTICE{0, parent, LinuxName(name), false});
}

void CInvalidator::ThreadMain()
{
    for (;;)
    {
        NOTICE notice;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_wake.wait(guard, [&] { return m_bStop || !m_queue.empty(); });
            if (m_bStop)
            {
                return;
            }
            notice = std::move(m_queue.front());
            m_queue.pop_front();
        }
        std::lock_guard<std::timed_mutex> sending(m_sending);
        {
            // Checked again under the sending lock: once Stop holds it, nothing more is sent.
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_bStop)
            {
                return;
            }
        }
        // An inode or name the kernel has already forgotten gets ENOENT, which changes nothing.
        if (notice.parent)
        {
            fuse_lowlevel_notify_inval_entry(m_pSession, notice.parent, notice.strName.c_str(),
                                             notice.strName.size());
        }
        else
        {
            fuse_lowlevel_notify_inval_inode(m_pSession, notice.ino,
                                             notice.bAttributesOnly ? -1 : 0, 0);
        }
    }
}

} // namespace bridge
