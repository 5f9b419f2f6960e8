<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>会员中心 - Kelvora运价大全</title><link rel="stylesheet" href="/portal.css"></head>
<body>
<header><h1>会员中心</h1><p>我的订单</p></header>
<main>
<table><tr><th>订单号</th><th>航线</th><th>状态</th></tr><tr><td>KV20261201</td><td>上海 → 鹿特丹</td><td>已订舱</td></tr></table>
</main></body></html>
