-- wrk: GET requests over the paths of the file named by PATHS, in random order;
-- with PADDING set, each asks for a padded answer.
local paths = {}
for line in io.lines(os.getenv("PATHS")) do
  paths[#paths + 1] = line
end
math.randomseed(os.time())
local headers = {}
if os.getenv("PADDING") then
  headers["Add-Padding"] = "true"
end
request = function()
  return wrk.format("GET", paths[math.random(#paths)], headers)
end
