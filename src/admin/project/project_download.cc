#include <boost/beast/http/field.hpp>

#include "admin/project/project_routes.h"
#include "admin/storage/build_archive.h"
#include "http/body.h"

namespace pelmora::admin {

boost::asio::awaitable<RouteResult> download_project(AppState state) {
  // Build and open on the pool. The open descriptor is all the answer
  // needs, so the temporary file is deleted at once: nothing is left
  // behind, whether the client reads to the end or goes away.
  auto job = [project_dir = state.config->project_dir]() -> Result<std::shared_ptr<const http::FileSource>> {
    auto archive = storage::stage_project_archive(project_dir);
    if (!archive.ok()) return std::move(archive).error();
    auto source = http::FileSource::open(archive->path().string());
    archive->reset();
    if (!source.ok()) return std::move(source).error();
    return source;
  };
  auto [lost, built] = co_await run_blocking(state.pools->blocking, std::move(job));
  if (lost) co_return AppError::internal(Error("zip task join error: " + join_failure_text(lost)));
  if (!built.ok()) co_return AppError::internal(std::move(built).error());
  http::Response res{http::HttpStatus::ok, 11};
  res.set(boost::beast::http::field::content_type, "application/zip");
  res.set(boost::beast::http::field::content_disposition, "attachment; filename=\"project.mivo\"");
  res.body().file = std::move(built).value();
  co_return res;
}

}  // namespace pelmora::admin
