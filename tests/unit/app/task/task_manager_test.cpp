/*
 * Runs the task manager on real files, with shell scripts in place of the image tools. Include
 * registers files and queues those not yet compressed, a dispatcher thread takes them off the
 * queue, and the hooks record the start and end of jobs in a shared event list. Tests wait until
 * enough ends are recorded, then compare events, file contents and kept originals. Where a test
 * needs the queue to stand still, it starts the dispatcher late or not at all.
 */
#include "app/task/task_manager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "task_fixture.h"

namespace task {
namespace {

// Holds copies of the strings, so an event stays readable after its image has been removed from
// the manager.
struct Event {
  std::string kind;  // "start", "success" or the failure code
  std::string id;
};

// Adds a dispatcher thread and an event log to the task fixture. Hooks can run on several threads
// at once, so events_, running_ and maxRunning_ are read and written only under mu_, and cv_ is
// notified after each change. StartManager has to come before RunDispatcher, whose thread uses
// manager_.
class TaskManagerTest : public TaskTest {
 protected:
  // A manager with N = `parallelism` whose hooks record every event and the
  // number of jobs between their start and end hooks.
  void StartManager(unsigned parallelism) {
    manager_ = std::make_unique<TaskManager>(parallelism, config_);
    manager_->OnCompressStart = [this](TaskImage& image) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back({"start", image.ID});
      // The new job is counted before the maximum is taken: with one job running, a second start
      // gives 2.
      maxRunning_ = std::max(maxRunning_, ++running_);
      cv_.notify_all();
    };
    manager_->OnCompressSuccess = [this](TaskImage& image) { End({"success", image.ID}); };
    manager_->OnCompressFailed = [this](TaskImage& image, const util::Error& code) { End({code.Message(), image.ID}); };
  }
  void RunDispatcher() {
    dispatcher_ = std::thread([this] { manager_->ForeverDoCompress(); });
  }
  // Both end hooks come here, so a job lowers running_ once whether it succeeds or fails.
  void End(Event e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
    --running_;
    cv_.notify_all();
  }
  void TearDown() override {
    // The order matters. Stop lets ForeverDoCompress return, without which join would wait for
    // good; the manager must outlive the thread that uses it; and the temporary directory goes
    // last, after the manager that works in it. This also runs after a failed assertion, when the
    // thread may still be going.
    if (manager_) manager_->Stop();
    if (dispatcher_.joinable()) dispatcher_.join();
    manager_.reset();
    TaskTest::TearDown();
  }
  // Waits until `n` job ends have been recorded; returns all events.
  std::vector<Event> WaitForEnds(size_t n) {
    // The count covers the whole test, not the time since the last call: WaitForEnds(2) after
    // WaitForEnds(1) waits for one more end. After 30 seconds it returns whatever has been
    // recorded, so callers check the number of events before indexing.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                                [](const Event& e) { return e.kind != "start"; })) >= n;
    });
    return events_;
  }
  static std::vector<std::string> Paths(const std::vector<TaskManager::ImagePtr>& images) {
    std::vector<std::string> out;
    for (const auto& i : images) out.push_back(i->Path);
    return out;
  }

  std::unique_ptr<TaskManager> manager_;
  std::thread dispatcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  int running_ = 0;
  int maxRunning_ = 0;
};

TEST_F(TaskManagerTest, IncludeRegistersNewPathsInOrderOnce) {
  StartManager(2);
  const std::string dir = (root_ / "images").string();
  const std::string b = WriteImage("b.png", PngBytes());
  const std::string a = WriteImage("a.jpg", JpegBytes());
  WriteImage("notes.txt", "x");
  auto added = manager_->Include({b, dir});  // b reached twice
  // The new images come back in path order, not in the order asked for, and their IDs are
  // consecutive decimal numbers in that same order. The text file is passed over.
  ASSERT_EQ((std::vector<std::string>{a, b}), Paths(added));
  EXPECT_EQ(std::to_string(std::stoll(added[0]->ID) + 1), added[1]->ID);
  EXPECT_EQ(2u, manager_->WaitingCount());
  EXPECT_TRUE(manager_->Include({dir}).empty());
  EXPECT_EQ(2u, manager_->WaitingCount());
  EXPECT_EQ((std::vector<std::string>{a, b}), Paths(manager_->Images()));
}

TEST_F(TaskManagerTest, KeysNameImagesByIdOrPath) {
  StartManager(1);
  EXPECT_TRUE(manager_->Images().empty());
  auto first = manager_->Include({WriteImage("one.png", PngBytes())});
  EXPECT_EQ(first[0], manager_->GetImage(first[0]->ID));
  EXPECT_EQ(first[0], manager_->GetImage(first[0]->Path));
  EXPECT_EQ(nullptr, manager_->GetImage("no such key"));
}

TEST_F(TaskManagerTest, RemoveAndRestoreCancelWaitingImages) {
  StartManager(2);
  auto removed = manager_->Include({WriteImage("removed.png", PngBytes())})[0];
  auto restored = manager_->Include({WriteImage("restored.png", PngBytes())})[0];
  // The dispatcher is not running yet, so both images are certain to be waiting still. Remove
  // forgets its image under both ID and path, while Restore takes its image off the queue but
  // leaves it registered. The unknown key is ignored.
  manager_->Remove({removed->ID});
  manager_->Restore({restored->Path, "unknown"});
  EXPECT_EQ(0u, manager_->WaitingCount());
  EXPECT_EQ(nullptr, manager_->GetImage(removed->ID));
  EXPECT_EQ(nullptr, manager_->GetImage(removed->Path));
  EXPECT_EQ(restored, manager_->GetImage(restored->ID));

  RunDispatcher();
  // A third image proves that the dispatcher works. Exactly two events, both with its ID, then
  // show that neither cancelled image was started.
  auto witness = manager_->Include({WriteImage("witness.png", PngBytes())})[0];
  auto events = WaitForEnds(1);
  ASSERT_EQ(2u, events.size());
  for (const auto& e : events) EXPECT_EQ(witness->ID, e.id) << e.kind;
  EXPECT_FALSE(removed->IsCompressed());
  EXPECT_FALSE(restored->IsCompressed());
}

TEST_F(TaskManagerTest, RestoreKeptActsOnAFileOncePerCall) {
  StartManager(1);
  RunDispatcher();
  const std::string original = PngBytes();
  auto image = manager_->Include({WriteImage("one.png", original)})[0];
  WaitForEnds(1);
  ASSERT_TRUE(image->IsCompressed());
  std::vector<KeptOriginal> kept = KeptOriginals(config_.CacheDir);
  ASSERT_EQ(1u, kept.size());
  kept.push_back(kept[0]);  // a second claim on the same file
  // Results come back one per claim and in the same order. The first claim restores the file; the
  // second finds it already dealt with in this call and gets kErrKeptAnotherSlot.
  const auto results = manager_->RestoreKept(kept);
  ASSERT_EQ(2u, results.size());
  EXPECT_TRUE(results[0].restored);
  EXPECT_TRUE(results[0].err.IsOk()) << results[0].err.Message();
  EXPECT_FALSE(results[1].restored);
  EXPECT_EQ(kErrKeptAnotherSlot, results[1].err.Message());
  EXPECT_EQ(original, ReadFile(image->Path));
  EXPECT_FALSE(image->IsCompressed());
}

TEST_F(TaskManagerTest, JobsReportSuccessAndFailureCodes) {
  StartManager(2);
  RunDispatcher();
  auto ok = manager_->Include({WriteImage("ok.png", PngBytes())})[0];
  auto events = WaitForEnds(1);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("start", events[0].kind);
  EXPECT_EQ("success", events[1].kind);
  EXPECT_TRUE(ok->IsCompressed());

  // Queueing a compressed image again: start, then COMPRESS_FAILED. One key
  // only: the dispatcher may pop between two appends of the same key and run
  // two jobs, which is allowed and would make the count below wrong.
  manager_->Compress({ok->ID, "nothing"});
  events = WaitForEnds(2);
  ASSERT_EQ(4u, events.size());
  EXPECT_EQ("start", events[2].kind);
  EXPECT_EQ(kErrCompressFailed, events[3].kind);

  // Not smaller than at inclusion: COMPRESS_LARGER.
  WriteTool("pngquant-mod", "");
  auto same = manager_->Include({WriteImage("same.png", PngBytes())})[0];
  events = WaitForEnds(3);
  ASSERT_EQ(6u, events.size());
  EXPECT_EQ(kErrCompressLarger, events[5].kind);
  EXPECT_EQ(same->ID, events[5].id);
  manager_->Restore({ok->ID});
  EXPECT_FALSE(ok->IsCompressed());
}

// The folder watcher's batches: each file's outcome comes from its record,
// whatever the order of the writes that brought it there.
TEST_F(TaskManagerTest, WatchedFilesAreQueuedOnlyWhenTheirContentIsNew) {
  using W = TaskManager::Watched;
  StartManager(2);
  RunDispatcher();
  const std::string photo = WriteImage("photo.png", PngBytes());
  // The extra chunk gives this file other content than photo.png.
  const std::string keep = WriteImage("keep.png", PngBytes("sRGB"));
  EXPECT_EQ((std::vector<W>{W::kQueued, W::kQueued}), manager_->IncludeWatched({photo, keep}, Settings{}));
  WaitForEnds(2);
  const auto image = manager_->GetImage(photo);
  ASSERT_TRUE(image && image->IsCompressed());
  // The service's own output, met again (its put-back's rename): left.
  EXPECT_EQ((std::vector<W>{W::kLeft}), manager_->IncludeWatched({photo}, Settings{}));
  // Restored: an original the store keeps, left; in a new manager too (a restart).
  ASSERT_TRUE(manager_->Restore({image->ID}).empty());
  EXPECT_EQ((std::vector<W>{W::kLeft}), manager_->IncludeWatched({photo}, Settings{}));
  manager_->Remove({image->ID});
  EXPECT_EQ((std::vector<W>{W::kLeft}), manager_->IncludeWatched({photo}, Settings{}));
  EXPECT_FALSE(manager_->GetImage(photo)) << "a kept original is not registered by the watcher";
  // Not smaller: left until its content changes.
  WriteTool("pngquant-mod", "");
  const std::string same = WriteImage("same.png", PngBytes("", 500));
  EXPECT_EQ((std::vector<W>{W::kQueued}), manager_->IncludeWatched({same}, Settings{}));
  auto events = WaitForEnds(3);
  EXPECT_EQ(kErrCompressLarger, events.back().kind);
  EXPECT_EQ((std::vector<W>{W::kLeft}), manager_->IncludeWatched({same}, Settings{}));
  // Same path, new content: 600 filler bytes in place of 500. The tool still changes nothing, so
  // this job is no success either, but it must be queued.
  WriteImage("same.png", PngBytes("", 600));
  EXPECT_EQ((std::vector<W>{W::kQueued}), manager_->IncludeWatched({same}, Settings{}));
  WaitForEnds(4);
  // The shrinking tools return only after the fourth job has ended; put back earlier, they could
  // let that job succeed.
  WriteDefaultTools();

  // A user's save over a compressed file: included again as a new original,
  // its earlier original kept as a generation, the save as the backup.
  const std::string edited = PngBytes("tEXt", 2000);
  // Written straight to the file, behind the manager's back, so the manager has to notice the new
  // content by itself.
  std::ofstream(keep, std::ios::binary | std::ios::trunc) << edited;
  EXPECT_EQ((std::vector<W>{W::kQueued}), manager_->IncludeWatched({keep}, Settings{}));
  WaitForEnds(5);
  const auto again = manager_->GetImage(keep);
  ASSERT_TRUE(again && again->IsCompressed());
  // The listed size must be that of the edit, 2073 bytes, not the 1073 of the first original: 8
  // signature bytes, then 12 bytes plus the data for each chunk.
  EXPECT_EQ(static_cast<int64_t>(edited.size()), again->ListedOriginalSize());
  ASSERT_TRUE(manager_->Restore({again->ID}).empty());
  EXPECT_EQ(edited, ReadFile(keep));
}

TEST_F(TaskManagerTest, PathIncludedAgainWaitsForTheRunningJob) {
  // The quantiser damages its copy, says so, then fails slowly.
  const std::string running = (root_ / "running").string();
  WriteTool("pngquant-mod",
            "head -c 30 \"$1\" > \"$1.t\"; mv \"$1.t\" \"$1\"; touch " + running + "; sleep 0.5; exit 1");
  const std::string original = PngBytes();
  const std::string path = WriteImage("again.png", original);
  // With a parallelism of 2 the job limit does not keep the second job from overlapping the first,
  // so only the rule of one job per path can hold it back.
  StartManager(2);
  RunDispatcher();
  auto first = manager_->Include({path})[0];
  {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !events_.empty(); }));
  }
  // While the first job runs, once its tool has damaged its copy: forget the
  // image and include its path again.
  for (int i = 0; i < 5000 && !std::filesystem::exists(running); ++i) {
    // Polls for up to 5000 times 2 ms, about 10 seconds. The start event is not enough, because it
    // says only that the job has begun, not that the tool has damaged its copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(std::filesystem::exists(running));
  // The job is already running, so this forgets the image without ending the job. The next Include
  // then makes a second image for the same path.
  manager_->Remove({first->ID});
  auto second = manager_->Include({path});
  ASSERT_EQ(1u, second.size());
  auto events = WaitForEnds(2);
  ASSERT_EQ(4u, events.size());
  EXPECT_EQ(original, ReadFile(path));
  // The backup must hold the whole original of 1057 bytes, not the 30 the tool left. A second job
  // that took a damaged file for the original would show up here.
  EXPECT_EQ(original, ReadFile((root_ / "cache" / "backup" / CacheName(path)).string()));
}

TEST_F(TaskManagerTest, AtMostOneJobMoreThanProcessors) {
  // The half-second pause makes jobs overlap wherever the limit lets them, and all five images are
  // queued before the dispatcher starts, so it does not run short of work.
  WriteTool("pngquant-mod",
            "sleep 0.5; head -c $(( $(wc -c < \"$1\") / 2 )) \"$1\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"");
  StartManager(1);
  std::vector<std::string> paths;
  for (char c = 'a'; c <= 'e'; ++c) paths.push_back(WriteImage(std::string(1, c) + ".png", PngBytes()));
  manager_->Include(paths);
  RunDispatcher();
  auto events = WaitForEnds(5);
  // Five jobs with a start and an end each.
  ASSERT_EQ(10u, events.size());
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(2, maxRunning_);  // N + 1 with N = 1: two overlap, never three
}

TEST_F(TaskManagerTest, OneImagePerFileHoweverItIsSpelled) {
  StartManager(2);
  const std::string path = WriteImage("d/x.png", PngBytes());
  const std::string d = (root_ / "images" / "d").string();
  const std::string link = (root_ / "images" / "link").string();
  std::filesystem::create_directory_symlink(d, link);
  // Four ways to reach one file. The directory sub does not exist, so the system could not open
  // the second spelling as it stands; the path has to be cleaned as text.
  auto added = manager_->Include({d + "//x.png", d + "/./sub/../x.png", link + "/x.png", d});
  ASSERT_EQ(1u, added.size());
  EXPECT_EQ(path, added[0]->Path);  // cleaned
  EXPECT_EQ(1u, manager_->WaitingCount());
  EXPECT_TRUE(manager_->Include({link + "/x.png", link}).empty());
  // Keys name the file however they spell it.
  for (const std::string& key : {path, d + "//x.png", link + "/x.png", link + "/../d/x.png"}) {
    // In the last key, link/.. leads to images whether the link is followed or the text is simply
    // shortened, so both readings name the same file.
    EXPECT_EQ(added[0], manager_->GetImage(key)) << key;
  }
  manager_->Remove({link + "/x.png"});
  EXPECT_TRUE(manager_->Images().empty());
  EXPECT_EQ(1u, manager_->Include({link + "/x.png"}).size());
}

TEST_F(TaskManagerTest, BadPathsAreSkippedAndTheRestRegistered) {
  StartManager(2);
  const std::string good = WriteImage("good.png", PngBytes());
  const std::string dir = (root_ / "images").string();
  const std::string fifo = dir + "/pipe.png";
  // Opening a FIFO to read it normally blocks until a writer appears, so this entry has to be
  // passed over by its file type, even though its name ends in .png.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  std::filesystem::create_symlink(fifo, dir + "/to-pipe.png");
  std::filesystem::create_symlink(dir + "/nothing", dir + "/dangling.jpg");
  std::filesystem::create_symlink(good, dir + "/to-good.png");
  // The length of 16 keeps the zero byte inside the string: 11 characters, the zero, then 4 more.
  // Cut at the zero, as a C string would be, it would name a different, existing file.
  const std::string withNul("/etc/passwd\0.png", 16);
  auto added = manager_->Include({"images/good.png", withNul, dir});
  // The relative path is skipped, and good.png comes in through dir instead. A link that is itself
  // the file is registered under its own name beside its target, unlike a link among the
  // directories of a path, which is resolved.
  EXPECT_EQ((std::vector<std::string>{good, dir + "/to-good.png"}), Paths(added));
}

TEST_F(TaskManagerTest, FilesALaterRunFindsCompressedAreAnnouncedNotQueued) {
  const std::string original = PngBytes();
  const std::string path = WriteImage("done.png", original);
  {
    // This manager and its dispatcher are gone before the next run starts, so only the files on
    // disk can tell the second manager what was done.
    TaskManager first(1, config_);
    std::thread dispatcher([&] { first.ForeverDoCompress(); });
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    first.OnCompressSuccess = [&](TaskImage&) {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_all();
    };
    first.Include({path});
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
    }
    first.Stop();
    dispatcher.join();
  }
  // The log outlives the first run, so the number of calls is noted here and compared at the end.
  const size_t calls = Calls().size();

  StartManager(1);  // the next run
  RunDispatcher();
  auto added = manager_->Include({path});
  ASSERT_EQ(1u, added.size());
  EXPECT_TRUE(added[0]->IsCompressed());
  // The file itself now holds the smaller result, so its original size has to come from the
  // record.
  EXPECT_EQ(static_cast<int64_t>(original.size()), added[0]->OriginalSize);
  EXPECT_EQ(0u, manager_->WaitingCount());
  // An image found compressed is not queued, yet it is announced with a start and a success, so a
  // listener sees the same pair of events as for a finished job.
  auto events = WaitForEnds(1);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("start", events[0].kind);
  EXPECT_EQ("success", events[1].kind);
  EXPECT_EQ(added[0]->ID, events[1].id);

  manager_->Compress({added[0]->ID});
  events = WaitForEnds(2);
  ASSERT_EQ(4u, events.size());
  EXPECT_EQ(kErrCompressFailed, events[3].kind);
  EXPECT_EQ(calls, Calls().size());  // no tool ran in this run
  manager_->Restore({path});
  EXPECT_EQ(original, ReadFile(path));
}

TEST_F(TaskManagerTest, ALargeIncludeRecognisesCompressedFilesToo) {
  // Past a few hundred files the records are listed once, not looked up per file.
  const std::string path = WriteImage("many/done.png", PngBytes());
  // Compressed without a manager, so nothing but the stored record can tell the manager below that
  // this file is done.
  ASSERT_TRUE(TaskImage::NewTaskImage(path, static_cast<int64_t>(PngBytes().size()), dirs_)->Compress().IsOk());
  for (int i = 0; i < 300; ++i) WriteImage("many/other" + std::to_string(i) + ".png", PngBytes());
  StartManager(1);
  auto added = manager_->Include({(root_ / "images" / "many").string()});
  // The 300 others and done.png make 301, and only the 300 may wait in the queue.
  ASSERT_EQ(301u, added.size());
  ASSERT_NE(nullptr, manager_->GetImage(path));
  EXPECT_TRUE(manager_->GetImage(path)->IsCompressed());
  EXPECT_EQ(300u, manager_->WaitingCount());
}

TEST_F(TaskManagerTest, AnotherSpellingAfterARemoveFindsTheSameBackup) {
  const std::string original = PngBytes();
  const std::string path = WriteImage("real/a.png", original);
  const std::string link = (root_ / "images" / "link").string();
  std::filesystem::create_directory_symlink((root_ / "images" / "real").string(), link);
  ASSERT_TRUE(TaskImage::OpenTaskImage(path, path, static_cast<int64_t>(original.size()), dirs_)->Compress().IsOk());
  const std::string compressed = ReadFile(path);

  // Included again through the link (after a remove, or in a later run).
  StartManager(1);
  // The backup was made under real/a.png. Unless the link is resolved before the lookup, the image
  // would seem new and its compressed bytes would be queued as an original.
  auto added = manager_->Include({link + "/a.png"});
  ASSERT_EQ(1u, added.size());
  EXPECT_TRUE(added[0]->IsCompressed());
  EXPECT_EQ(0u, manager_->WaitingCount());
  manager_->Restore({added[0]->ID});
  EXPECT_EQ(original, ReadFile(path));
}

}  // namespace
}  // namespace task
