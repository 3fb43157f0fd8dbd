// Placeholder of the section copy and the write-path hooks until
// LayoutManagerCopy.cpp replaces this file: no copy ever runs, the hooks do
// nothing, and the copy thread only answers its queue.

#include "zone/LayoutManager.h"

#include "platform/OSWrappers.h"
#include "system/scheduler/Sched.h"
#include "zone/LayoutManagerInternal.h"

// Fails without writing to the pointer argument, so a caller gets no result through it.
StatusCode LayoutManager::CopySectionSet(unsigned long, unsigned long, unsigned char, unsigned long*, unsigned long,
                                         bool, unsigned int)
{
    return StatusCode::InternalError;
}

StatusCode LayoutManager::CopySection(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, bool,
                                      unsigned int)
{
    return StatusCode::InternalError;
}

void LayoutManager::LayoutManagerCopyThread(void*)
{
    GetInstance()->LayoutManagerCopyLoop();
}

// Runs until a receive fails or a stop is confirmed, and owns the job it publishes in
// m_copyThreads[0] for that whole time.
void LayoutManager::LayoutManagerCopyLoop()
{
    JobControlBlock* job = new JobControlBlock(JobControlBlock::RELAYOUT, "LMRepairCopy");
    m_copyThreads[0].job.store(job);
    for (;;) {
        // The job is paused across the receive because that wait has no time limit.
        job->pause();
        LMCopyMessage m{};
        const long got = msgQReceive(mqLMCopy, reinterpret_cast<char*>(&m), sizeof m, WAIT_FOREVER);
        job->resume();
        // StopThread ends the loop only while stopRequested() holds; otherwise it is logged like
        // any other type and the wait resumes.
        if (got < 0 || (m.type == LMCopyMessage::StopThread && stopRequested()))
            break;
        LM_ERROR("Unknown message (%u) received in LayoutManager copy thread\n", unsigned(m.type));
    }
    // Cleared before the delete so the shared slot never holds a pointer to a freed job.
    m_copyThreads[0].job.store(nullptr);
    delete job;
    // Comes last, so once this reads false the job is already gone.
    m_copyRunning.store(false);
}

void LayoutManager::AvoidRepairOverlap(unsigned long, unsigned long, DataWindow&) {}

// Success here means only that nothing was done: the window is left as it came.
StatusCode LayoutManager::UpdateRepairData(unsigned long, unsigned long, DataWindow&, IOTracker&)
{
    return StatusCode::Success;
}

StatusCode LayoutManager::VerifyRepairData(unsigned long, unsigned long, DataWindow&, IOTracker&)
{
    return StatusCode::Success;
}
