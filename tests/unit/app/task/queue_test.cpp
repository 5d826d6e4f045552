/*
 * Checks that the queue returns images in the order they were appended and holds one object at
 * most once at a time. Images are told apart by object, not by content. Both tests run on one
 * thread and need no image files.
 */
#include "app/task/queue.h"

#include <gtest/gtest.h>

#include "app/task/image_model.h"

namespace task {
namespace {

// Queued images never touch their directories.
const std::shared_ptr<const Dirs> kNoDirs = std::make_shared<const Dirs>();

TEST(ImageQueueTest, FifoWithoutDuplicates) {
  ImageQueue q;
  auto a = TaskImage::NewTaskImage("/same", 1, kNoDirs);
  auto b = TaskImage::NewTaskImage("/same", 1, kNoDirs);  // equal content, another object
  auto c = TaskImage::NewTaskImage("/c", 1, kNoDirs);
  EXPECT_EQ(nullptr, q.Pop());
  q.Append(a);
  // Appending a pointer that is still waiting adds nothing, while b takes its own place: the
  // length is 3, not 4.
  q.Append(a);
  q.Append(b);
  q.Append(c);
  EXPECT_EQ(3u, q.Length());
  EXPECT_EQ(0, q.IndexOf(a.get()));
  EXPECT_EQ(2, q.IndexOf(c.get()));
  EXPECT_EQ(a, q.Pop());
  EXPECT_EQ(b, q.Pop());
  q.Append(a);  // popped, then queued again at the back
  EXPECT_EQ(c, q.Pop());
  EXPECT_EQ(a, q.Pop());
  EXPECT_EQ(nullptr, q.Pop());
  EXPECT_EQ(0u, q.Length());
}

TEST(ImageQueueTest, RemoveKeepsTheOrderOfTheRest) {
  ImageQueue q;
  auto a = TaskImage::NewTaskImage("/a", 1, kNoDirs);
  auto b = TaskImage::NewTaskImage("/b", 1, kNoDirs);
  auto c = TaskImage::NewTaskImage("/c", 1, kNoDirs);
  q.Append(a);
  q.Append(b);
  q.Append(c);
  // Equal to a in path and size but never queued, so removing it must change nothing.
  auto stranger = TaskImage::NewTaskImage("/a", 1, kNoDirs);
  q.Remove(stranger.get());
  EXPECT_EQ(3u, q.Length());
  q.Remove(b.get());
  EXPECT_EQ(-1, q.IndexOf(b.get()));
  EXPECT_EQ(a, q.Pop());
  EXPECT_EQ(c, q.Pop());
}

}  // namespace
}  // namespace task
