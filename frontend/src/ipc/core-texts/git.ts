// Git's refusals and failures: branches, remotes, staging, commits, pulls and pushes
// (src/git/, src/commands/git.cpp). git's own words in {reason} stay as git said them.
import type { SaidTable } from '../core-texts';

export const git: SaidTable = {
  'git.bad_branch': { zh: '非法的分支名: {name}', en: 'Not a valid branch name: {name}' },
  'git.branch_empty': { zh: '分支名不能为空', en: 'The branch name must not be empty' },
  'git.new_branch_empty': { zh: '新分支名不能为空', en: 'The new branch name must not be empty' },
  'git.command_failed': { zh: 'git {command} 失败: {reason}', en: 'git {command} failed: {reason}' },
  'git.patch_empty': { zh: 'patch 为空，无可应用的内容', en: 'The patch is empty; there is nothing to apply' },
  'git.apply_unstarted': { zh: '启动 git apply 失败: {reason}', en: 'Could not start git apply: {reason}' },
  'git.timed_out': { zh: 'git 命令超时 ({seconds}s)', en: 'The git command timed out ({seconds}s)' },
  'git.apply_unwaited': { zh: '等待 git apply 失败: {reason}', en: 'Waiting for git apply failed: {reason}' },
  'git.apply_unwritten': { zh: '向 git apply 写 patch 失败: {reason}', en: 'Could not write the patch to git apply: {reason}' },
  'git.apply_signalled': {
    zh: '等待 git apply 失败: terminated by signal {signal}',
    en: 'Waiting for git apply failed: terminated by signal {signal}',
  },
  'git.message_empty': { zh: '提交消息不能为空', en: 'The commit message must not be empty' },
  'git.pull_failed': { zh: 'git pull 失败: {reason}', en: 'git pull failed: {reason}' },
  'git.set_upstream_failed': { zh: 'git branch 设置上游失败: {reason}', en: 'Setting the upstream failed: {reason}' },
  'git.bad_refspec': { zh: '非法的 refspec: {refspec}', en: 'Not a valid refspec: {refspec}' },
  'git.detached_head': {
    zh: '当前处于游离 HEAD（detached），无法确定推送分支',
    en: 'HEAD is detached, so there is no branch to push',
  },
  'git.bad_local_branch': { zh: '非法的本地分支名: {name}', en: 'Not a valid local branch name: {name}' },
  'git.bad_remote_branch': { zh: '非法的远端分支名: {name}', en: 'Not a valid remote branch name: {name}' },
  'git.local_branch_missing': { zh: '本地分支不存在: {name}', en: 'The local branch does not exist: {name}' },
  'git.unwaited': { zh: '等待 git 进程失败: {reason}', en: 'Waiting for git failed: {reason}' },
  'git.signalled': {
    zh: '等待 git 进程失败: terminated by signal {signal}',
    en: 'Waiting for git failed: terminated by signal {signal}',
  },
  'git.diff_failed': { zh: 'git diff 失败: {reason}', en: 'git diff failed: {reason}' },
  'git.path_empty': { zh: '文件路径为空', en: 'The file path is empty' },
  'git.show_failed': { zh: 'git show 失败: {reason}', en: 'git show failed: {reason}' },
  'git.show_spec_failed': { zh: 'git show {spec} 失败: {reason}', en: 'git show {spec} failed: {reason}' },
  'git.bad_remote': { zh: '非法的远程名称: {name}', en: 'Not a valid remote name: {name}' },
  'git.remote_fields_empty': { zh: '远程名称和 URL 均不能为空', en: 'The remote name and URL must both be filled in' },
  'git.bad_remote_url': { zh: '非法的远程 URL: {url}', en: 'Not a valid remote URL: {url}' },
  'git.remote_empty': { zh: '远程名称不能为空', en: 'The remote name must not be empty' },
  'git.job_failed': { zh: 'git 任务执行失败: {reason}', en: 'The git task failed: {reason}' },
  'git.not_repo': { zh: '当前目录不是 Git 仓库', en: 'This folder is not a Git repository' },
};
