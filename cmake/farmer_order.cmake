# The order of the farmer's folders: the one place it is written down.
#
# Folders are listed from the bottom up, each with the folders it uses; a folder may include its
# own files, the farmer's root files (every file directly in src/farmer/ except farmer.h and
# farmer.cpp; they include only each other), the folders it uses and whatever those may include.
# A folder uses only folders listed before it, so the order has no cycle. farmer.h and
# farmer.cpp sit above every folder and may include anything; nothing in a folder or among the
# root files includes them. Outside src/farmer/, only the modules in KELVANE_FARMER_INCLUDERS
# include farmer/ headers.
#
# cmake/check_farmer_order.cmake enforces this on every build of kelvane_farmer, and a test
# checks that docs/DEVELOPING.md ("The farmer's folders") lists the same order.

set(KELVANE_FARMER_FOLDERS
    render
    jobs
    deploys
    sweepers
    live
    changes
    accounts
    boxes
    repos
    backups
    merge
    push
    api
    pages)

set(KELVANE_FARMER_USES_render)
set(KELVANE_FARMER_USES_jobs)
set(KELVANE_FARMER_USES_deploys)
set(KELVANE_FARMER_USES_sweepers)
set(KELVANE_FARMER_USES_live jobs)
set(KELVANE_FARMER_USES_changes jobs)
set(KELVANE_FARMER_USES_accounts render)
set(KELVANE_FARMER_USES_boxes jobs live)
set(KELVANE_FARMER_USES_repos accounts)
set(KELVANE_FARMER_USES_backups repos)
set(KELVANE_FARMER_USES_merge accounts backups changes repos)
set(KELVANE_FARMER_USES_push changes jobs merge repos)
set(KELVANE_FARMER_USES_api accounts changes deploys jobs live merge repos)
set(KELVANE_FARMER_USES_pages accounts backups boxes changes deploys jobs merge render repos)

set(KELVANE_FARMER_INCLUDERS cmd)
